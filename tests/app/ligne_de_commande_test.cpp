// The command line: the program's options answered before anything starts, the files a launch
// names, and a second launch's files deposited by the copy that runs.

#include "app/options.hpp"

#include <chrono>
#include <sys/stat.h>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gtest/gtest.h>

#include "app/preparer.hpp"
#include "soutien/attendre.hpp"
#include "soutien/dossier_temporaire.hpp"
#include "soutien/programme.hpp"
#include "velk/reglages_construction.hpp"

namespace velk::main {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using soutien::DossierTemporaire;
using soutien::Programme;

TEST(LigneDeCommande, LesOptionsSontLuesAvantTout) {
    using I = LectureOptions::Issue;
    struct Cas {
        std::vector<std::string> arguments;
        I issue;
        std::string inconnue;
    };
    const std::vector<Cas> cas = {
        {{"velk-bureau"}, I::lancer, ""},
        {{"velk-bureau", "son.wav", "--sans-fenetre", "--panneau", "--rendus"}, I::lancer, ""},
        {{"velk-bureau", "--help"}, I::aide, ""},
        {{"velk-bureau", "--version", "--help"}, I::aide, ""},
        {{"velk-bureau", "--version"}, I::version, ""},
        {{"velk-bureau", "--aide", "--help"}, I::inconnue, "--aide"},
        {{"velk-bureau", "-h"}, I::inconnue, "-h"},
        // "-" alone is a name, and after "--" everything is a file.
        {{"velk-bureau", "-", "--", "--help", "-x"}, I::lancer, ""},
        // The program path is never read as an option.
        {{"--help"}, I::lancer, ""},
    };
    for (const auto& c : cas) {
        const auto l = lire_options(c.arguments);
        EXPECT_EQ(l.issue, c.issue) << fmt::format("{}", fmt::join(c.arguments, " "));
        EXPECT_EQ(l.inconnue, c.inconnue);
    }
    app::Reglages reglages;
    reglages.version = "1.6.12";
    reglages.adresse_site = "https://velk.fr";
    const auto inconnue = repondre_aux_options({"velk-bureau", "--zut"}, reglages, std::nullopt);
    ASSERT_TRUE(inconnue);
    EXPECT_EQ(inconnue->code, 2);
    EXPECT_TRUE(inconnue->sortie.empty());
    EXPECT_TRUE(inconnue->erreurs.starts_with("option inconnue : --zut\n"));
    const auto aide =
        repondre_aux_options({"velk-bureau", "--help"}, reglages, fs::path("/d/fr.velk.bureau"));
    ASSERT_TRUE(aide);
    EXPECT_EQ(aide->code, 0);
    for (const char* mot : {"Utilisation : velk-bureau", "--sans-fenetre", "--panneau", "--rendus",
                            "--version", "VELK_ADRESSE_SITE", "VELK_DOMAINE_BASE", "VELK_CA",
                            "VELK_CLE_MAJ", "Dossier de données : /d/fr.velk.bureau"}) {
        EXPECT_NE(aide->sortie.find(mot), std::string::npos) << mot;
    }
    EXPECT_FALSE(repondre_aux_options({"velk-bureau", "son.wav"}, reglages, std::nullopt));
}

TEST(LigneDeCommande, LesFichiersDuLancementSansOptionsNiLiens) {
    DossierTemporaire tmp;
    const auto son = tmp.ecrire("son.wav", "x");
    fs::create_directories(tmp / "dossier");
    const auto ferme = tmp.ecrire("ferme.wav", "x");
    ::chmod(ferme.c_str(), 0);
    const bool root = ::geteuid() == 0; // root reads a file of mode 0 all the same
    const auto f = fichiers_du_lancement({"velk-bureau", "--sans-fenetre", "son.wav",
                                          "velk-bureau://retour?code=1", "--panneau", "dossier",
                                          "absent.wav", ferme.string(), "", "--", "--panneau"},
                                         tmp.chemin());
    std::vector<fs::path> lisibles = {son, tmp / "dossier"};
    std::vector<std::string> refuses = {"absent.wav"};
    if (root) {
        lisibles.push_back(ferme);
    } else {
        refuses.push_back(ferme.string());
    }
    refuses.push_back("--panneau"); // after "--", a file named so
    EXPECT_EQ(f.lisibles, lisibles);
    EXPECT_EQ(f.refuses, refuses);
}

// --- Through the real program -----------------------------------------------------------------

struct DeuxLancements : ::testing::Test {
    DossierTemporaire racine;
    fs::path journal = racine / "donnees" / construction::IDENTIFIANT / "journal.txt";

    std::string lire_journal() const { return DossierTemporaire::lire(journal); }
    bool attendre_journal(std::string_view texte, Programme& p) {
        return soutien::attendre_que(
                   [&] { return lire_journal().find(texte) != std::string::npos || p.fini(); },
                   60s) &&
               lire_journal().find(texte) != std::string::npos;
    }
};

TEST_F(DeuxLancements, LesOptionsRepondentSansRienToucher) {
    struct Cas {
        std::vector<std::string> arguments;
        int code;
        std::string debut;
    };
    const std::vector<Cas> cas = {{{"--help"}, 0, "Utilisation : velk-bureau"},
                                  {{"--version"}, 0, "1.6.12\n"},
                                  {{"son.wav", "--nimporte"}, 2, "option inconnue : --nimporte"}};
    for (const auto& c : cas) {
        Programme p(racine.chemin(), c.arguments, "options");
        ASSERT_EQ(p.attendre(60s), std::optional<int>(c.code)) << p.sortie();
        EXPECT_TRUE(p.sortie().starts_with(c.debut)) << p.sortie();
    }
    // Neither the data folder nor the single-instance lock was touched.
    EXPECT_FALSE(fs::exists(racine / "donnees"));
    EXPECT_TRUE(fs::is_empty(racine / "execution"));
}

TEST_F(DeuxLancements, LaCopieLanceeDeposeLesFichiersDUnSecondLancement) {
    // No display at all: the program runs headless by itself and says so.
    Programme premiere(racine.chemin(), {}, "premiere");
    ASSERT_TRUE(attendre_journal("VELK 1.6.12 démarre", premiere)) << premiere.sortie();
    EXPECT_NE(lire_journal().find("affichage : ni DISPLAY ni WAYLAND_DISPLAY, VELK tourne sans "
                                  "fenêtre (comme avec --sans-fenetre)"),
              std::string::npos);
    EXPECT_TRUE(attendre_journal("pas de session : connecte-toi dans la fenêtre VELK (lance "
                                 "VELK avec un affichage)",
                                 premiere))
        << lire_journal();
    // The data folder and the journal are the user's alone.
    struct stat etat {};
    ASSERT_EQ(::stat(journal.parent_path().c_str(), &etat), 0);
    EXPECT_EQ(etat.st_mode & 0777, 0700U);
    ASSERT_EQ(::stat(journal.c_str(), &etat), 0);
    EXPECT_EQ(etat.st_mode & 0777, 0600U);

    // A file named relative to the second launch's own folder, and a name that is no file.
    racine.ecrire("ailleurs/prise.wav", "RIFF");
    const auto ici = fs::current_path();
    fs::current_path(racine / "ailleurs");
    Programme seconde(racine.chemin(), {"prise.wav", "absent.wav"}, "seconde");
    fs::current_path(ici);
    EXPECT_EQ(seconde.attendre(60s), std::optional<int>(0)) << seconde.sortie();
    EXPECT_EQ(seconde.sortie(), "");
    EXPECT_TRUE(attendre_journal("ligne de commande : « absent.wav » ne désigne aucun fichier "
                                 "lisible, rien n'est déposé",
                                 premiere))
        << lire_journal();
    // The deposit waits until 8 s after the start, as a first launch's does.
    EXPECT_TRUE(attendre_journal("1 piste(s), 0 élément(s) écarté(s)", premiere)) << lire_journal();

    // --quitter ends the running copy through the same channel.
    Programme fin(racine.chemin(), {"--quitter"}, "fin");
    EXPECT_EQ(fin.attendre(60s), std::optional<int>(0)) << fin.sortie();
    EXPECT_EQ(premiere.attendre(60s), std::optional<int>(0)) << premiere.sortie();
    EXPECT_NE(lire_journal().find("fin demandée par un autre lancement (--quitter)"),
              std::string::npos);
    // With no copy running, it starts nothing.
    Programme rien(racine.chemin(), {"--quitter"}, "rien");
    EXPECT_EQ(rien.attendre(60s), std::optional<int>(0));
    EXPECT_NE(rien.sortie().find("VELK ne tourne pas : rien à arrêter"), std::string::npos);
}

} // namespace
} // namespace velk::main
