// Launching the session through the headless shell's opener and the program seam, and opening
// one file with its default application.

#include "ouvrir/ouverture.hpp"

#include <gtest/gtest.h>

#include "ouvrir/ouvrir.hpp"
#include "plateforme/remplacements.hpp"
#include "soutien/appli_essai.hpp"

namespace velk::ouvrir {
namespace {

namespace fs = std::filesystem;

struct Lancement : ::testing::Test {
    soutien::AppliEssai essai;
    soutien::DossierTemporaire tmp;
    std::vector<std::vector<std::string>> lances;
    int refus_lancement = 0; // errno the seam answers, 0: started
    plateforme::PoseRemplacements pose{[this] {
        plateforme::Remplacements r;
        r.lancer_programme =
            [this](
                const std::string& programme,
                const std::vector<std::string>& arguments) -> std::expected<int, std::error_code> {
            std::vector<std::string> l{programme};
            l.insert(l.end(), arguments.begin(), arguments.end());
            lances.push_back(std::move(l));
            if (refus_lancement != 0) {
                return std::unexpected(std::error_code(refus_lancement, std::generic_category()));
            }
            return 4242;
        };
        return r;
    }()};

    fs::path executable(const fs::path& relatif, std::string contenu = "#!/bin/sh\n") {
        const auto p = tmp.ecrire(relatif, contenu);
        fs::permissions(p, fs::perms::owner_all);
        return p;
    }
    std::size_t refus_au_journal() const {
        const auto j = essai.journal();
        std::size_t n = 0;
        for (auto p = j.find("ShellExecute"); p != std::string::npos;
             p = j.find("ShellExecute", p + 1)) {
            ++n;
        }
        return n;
    }
};

TEST_F(Lancement, LAssociationQuiMarcheNeNoteRien) {
    EXPECT_TRUE(lancer_dans_logiciel(essai.appli, "/opt/rien", "/P/Chanson.als"));
    EXPECT_EQ(essai.coquille.chemins_ouverts(), std::vector<fs::path>{"/P/Chanson.als"});
    EXPECT_TRUE(lances.empty());
    EXPECT_EQ(refus_au_journal(), 0u);
}

TEST_F(Lancement, SansAssociationLExecutableTrouveRecoitLaSession) {
    essai.coquille.echouer("ouvrir_chemin", "aucune application", -1);
    // The program path is the executable itself.
    const auto direct = executable("bin/live");
    EXPECT_TRUE(lancer_dans_logiciel(essai.appli, direct, "/P/Chanson.als"));
    ASSERT_EQ(lances.size(), 1u);
    EXPECT_EQ(lances[0], (std::vector<std::string>{direct.string(), "/P/Chanson.als"}));

    // Three levels below the install folder is found, four is not.
    executable("Ableton/a/b/c/d/Ableton Live 11 Suite");
    const auto trouve = executable("Ableton/a/b/c/Ableton Live 12");
    tmp.ecrire("Ableton/a/Ableton Live notes.txt", "pas exécutable");
    lances.clear();
    EXPECT_TRUE(lancer_dans_logiciel(essai.appli, tmp / "Ableton", "/P/Chanson.als"));
    ASSERT_EQ(lances.size(), 1u);
    EXPECT_EQ(lances[0][0], trouve.string());

    fs::remove(trouve);
    lances.clear();
    const auto r = lancer_dans_logiciel(essai.appli, tmp / "Ableton", "/P/Chanson.als");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "Le PC n'a pas pu ouvrir la session dans Ableton Live (code 0). Ouvre-la "
                         "une fois depuis Ableton Live, puis réessaie.");
    EXPECT_TRUE(lances.empty());
}

TEST_F(Lancement, UnLancementRefuseOuUnLogicielInconnu) {
    essai.coquille.echouer("ouvrir_chemin", "aucune application", -1);
    refus_lancement = EACCES;
    const auto direct = executable("bin/live");
    auto r = lancer_dans_logiciel(essai.appli, direct, "/P/Chanson.als");
    ASSERT_FALSE(r);
    EXPECT_EQ(refus_au_journal(), 2u);
    EXPECT_NE(
        essai.journal().find("ouvrir : ShellExecute « " + direct.string() + " » refusé (code 5)"),
        std::string::npos);

    r = lancer_dans_logiciel(essai.appli, tmp / "vide", "/P/morceau.inconnu");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "Le PC n'a pas pu ouvrir la session dans ton logiciel (code 0). Ouvre-la "
                         "une fois depuis ton logiciel, puis réessaie.");
}

TEST_F(Lancement, OuvrirFichierRefuseLesProgrammes) {
    fs::create_directories(tmp / "Outil.app");
    fs::create_directories(tmp / "Dossier sans extension");
    const fs::path refuses[] = {tmp / "setup.EXE",
                                tmp / "raccourci.Lnk",
                                tmp / "Outil.app",
                                tmp / "Jeu.AppImage",
                                tmp / "paquet.deb",
                                tmp / "x.flatpakref",
                                executable("binaire", "\x7f"
                                                      "ELF\x02"),
                                executable("script")};
    for (const auto& p : refuses) {
        const auto r = ouvrir_fichier(essai.appli, p);
        ASSERT_FALSE(r) << p;
        EXPECT_EQ(r.error(), "VELK n'ouvre pas les programmes ni les installateurs.");
    }
    EXPECT_TRUE(essai.coquille.chemins_ouverts().empty());

    const auto notes = tmp.ecrire("notes", "texte");
    const auto exec_sans_tete = executable("donnees.wav", "RIFF");
    EXPECT_TRUE(ouvrir_fichier(essai.appli, notes));
    EXPECT_TRUE(ouvrir_fichier(essai.appli, exec_sans_tete));
    EXPECT_TRUE(ouvrir_fichier(essai.appli, tmp / "Dossier sans extension"));
    EXPECT_EQ(essai.coquille.chemins_ouverts().size(), 3u);

    essai.coquille.echouer("ouvrir_chemin", "pas d'application");
    const auto r = ouvrir_fichier(essai.appli, notes);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "Le PC n'a pas pu l'ouvrir.");
    EXPECT_NE(essai.journal().find("ouvrir : pas d'application"), std::string::npos);

    EXPECT_FALSE(est_programme(".exe"));
    EXPECT_FALSE(est_programme("sans"));
    EXPECT_TRUE(est_programme("a.b.Desktop"));
}

TEST_F(Lancement, UnCheminToucheLOuvertureQuIlContientOuQuiLeContient) {
    (void)registre::lire(essai.appli);
    registre::lier_dossier(essai.appli, tmp / "VELK/A/Projet", "p");
    EXPECT_FALSE(touche_une_ouverture(essai.appli, tmp / "VELK/A"));
    const auto marque = marquer_ouverture("p");
    EXPECT_TRUE(touche_une_ouverture(essai.appli, tmp / "VELK/A"));
    EXPECT_TRUE(touche_une_ouverture(essai.appli, tmp / "VELK/A/Projet/Samples/k.wav"));
    EXPECT_FALSE(touche_une_ouverture(essai.appli, tmp / "VELK/A/Projet 2"));
}

} // namespace
} // namespace velk::ouvrir
