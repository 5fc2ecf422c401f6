/*
 * Checks how project folders receive the marker file inside the folder named by
 * DOSSIER_INFOS_ABLETON. The search lists the folders below a start folder that hold a visible set
 * and have no marker yet, and placing writes the fixed bytes only where nothing counts as a
 * marker. poser_infos_ableton_partout joins the two, adds the start folder itself when it holds a
 * set, and logs each marker placed. Since a marked folder hides what lies below it from the
 * search, the order of searching and marking matters. The tests work on real temporary folders.
 */
#include "bibliotheque/infos_ableton.hpp"

#include "soutien/appli_essai.hpp"
#include "soutien/empreinte_essai.hpp"
#include "soutien/textes_essai.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <functional>

namespace velk::bibliotheque {
namespace {

namespace fs = std::filesystem;
using soutien::DossierTemporaire;

class Marqueur : public ::testing::Test {
protected:
    fs::path cfg(const fs::path& dossier) const {
        return dossier / DOSSIER_INFOS_ABLETON / FICHIER_INFOS_ABLETON;
    }
    DossierTemporaire tmp;
    soutien::AppliEssai essai;
};

TEST_F(Marqueur, UnSetSeulRecoitLeFichierFixeUneFois) {
    // The set can be empty: the search goes by its name and does not read it.
    tmp.ecrire("Projet/Song.als", "");
    poser_infos_ableton_partout(essai, tmp / "Projet");

    const auto octets = DossierTemporaire::lire(cfg(tmp / "Projet"));
    ASSERT_EQ(octets.size(), 467U);
    EXPECT_EQ(octets.substr(0, 6), "\xAB\x1E\x56\x78\x05\x18");
    // The length is given because a string built from a plain literal would stop at the first zero
    // byte, as in the line below.
    EXPECT_EQ(octets.substr(371, 4), std::string("\x01\x23\x4D\x61", 4));
    EXPECT_EQ(octets.substr(387, 4), std::string("\x00\x0A\x00\x00", 4));
    // The hash covers the whole file; the pieces above only help to see where a difference lies.
    EXPECT_EQ(soutien::sha256(octets),
              "53c548104ad60bd16e0d6179cd0390f6423088d9803bbe1a5db87a759d7afdcf");
    // Nothing but the file itself is left in the marker folder.
    EXPECT_EQ(std::distance(fs::directory_iterator(tmp / "Projet" / DOSSIER_INFOS_ABLETON),
                            fs::directory_iterator()),
              1);
    EXPECT_NE(essai.journal().find("bibliothèque : « Ableton Project Info » posé dans « " +
                                   (tmp / "Projet").string() + " »"),
              std::string::npos);

    // The second pass finds the marker and stays silent, so the journal still has one line.
    poser_infos_ableton_partout(essai, tmp / "Projet");
    EXPECT_EQ(soutien::occurrences(essai.journal(), "« Ableton Project Info » posé dans"), 1U);
}

TEST_F(Marqueur, CeQuiCompteDejaCommeMarqueur) {
    const struct {
        const char* nom;
        std::function<void(const fs::path& infos)> preparer;
        bool marque;
    } cas[] = {
        {"rien", [](const fs::path&) {}, false},
        {"Project10_1.cfg",
         [](const fs::path& i) {
             fs::create_directories(i);
             std::ofstream(i / "Project10_1.cfg") << "x";
         },
         true},
        {"X.CFG",
         [](const fs::path& i) {
             fs::create_directories(i);
             std::ofstream(i / "X.CFG");
         },
         true},
        {"un fichier à sa place", [](const fs::path& i) { std::ofstream(i) << "à moi"; }, true},
        {"un lien à sa place",
         [](const fs::path& i) { fs::create_directory_symlink(i.parent_path() / "ailleurs", i); },
         true},
        {"dossier vide", [](const fs::path& i) { fs::create_directories(i); }, false},
        {"reste d'une écriture",
         [](const fs::path& i) {
             fs::create_directories(i);
             std::ofstream(i / "Project8_1.cfg.ecriture") << "coupé";
         },
         false},
    };
    for (const auto& c : cas) {
        SCOPED_TRACE(c.nom);
        DossierTemporaire projet;
        const fs::path infos = projet / DOSSIER_INFOS_ABLETON;
        c.preparer(infos);
        EXPECT_EQ(a_des_infos_ableton(projet.chemin()), c.marque);
        // The call has two layers: whether it succeeded, and whether it wrote anything. An
        // existing marker is a success with false, and the fixed file is then not added next to
        // it.
        const auto pose = poser_infos_ableton(projet.chemin());
        ASSERT_TRUE(pose);
        EXPECT_EQ(*pose, !c.marque);
        EXPECT_EQ(fs::exists(cfg(projet.chemin())), !c.marque);
        EXPECT_TRUE(a_des_infos_ableton(projet.chemin()));
    }
    DossierTemporaire fichier;
    std::ofstream(fichier / DOSSIER_INFOS_ABLETON) << "à moi";
    ASSERT_TRUE(poser_infos_ableton(fichier.chemin()));
    EXPECT_EQ(DossierTemporaire::lire(fichier / DOSSIER_INFOS_ABLETON), "à moi");
}

TEST_F(Marqueur, UneEcritureQuiEchoueNeLaissePasDeCfg) {
    tmp.ecrire("Projet/Song.als", "");
    // The temporary name is taken by a folder: the write cannot even begin.
    fs::create_directories(tmp / "Projet" / DOSSIER_INFOS_ABLETON / "Project8_1.cfg.ecriture");
    // The failure is returned and leaves the folder unmarked, so a later pass can try again. The
    // pass over the whole tree goes on without a line in the journal.
    EXPECT_FALSE(poser_infos_ableton(tmp / "Projet"));
    EXPECT_FALSE(fs::exists(cfg(tmp / "Projet")));
    EXPECT_FALSE(a_des_infos_ableton(tmp / "Projet"));
    poser_infos_ableton_partout(essai, tmp / "Projet");
    EXPECT_EQ(soutien::occurrences(essai.journal(), "« Ableton Project Info » posé dans"), 0U);
}

TEST_F(Marqueur, LesDossiersDeProjetsSousUnDossierDansLeurOrdre) {
    for (const auto* set : {"activite/A/a.als", "activite/A/B/b.als", "activite/C/c.als"}) {
        tmp.ecrire(set, "");
    }
    const fs::path activite = tmp / "activite";
    // A parent comes before its child, and A/B is listed in its own right as long as A has no
    // marker.
    const std::vector<fs::path> attendus = {activite / "A", activite / "A/B", activite / "C"};
    EXPECT_EQ(dossiers_de_sets(activite), attendus);

    // A/B is marked after A, although a search made once A is marked would skip it, as the end of
    // this test shows.
    poser_infos_ableton_partout(essai, activite);
    const auto journal = essai.journal();
    std::size_t avant = 0;
    for (const auto& dossier : attendus) {
        const auto pos = journal.find("posé dans « " + dossier.string() + " »\n");
        ASSERT_NE(pos, std::string::npos) << dossier;
        EXPECT_GT(pos, avant);
        avant = pos;
    }
    // The start folder holds no set directly, so it gets no marker.
    EXPECT_FALSE(fs::exists(activite / DOSSIER_INFOS_ABLETON));

    // With A marked, what lies below A belongs to A.
    fs::remove_all(activite / "A/B" / DOSSIER_INFOS_ABLETON);
    fs::remove_all(activite / "C" / DOSSIER_INFOS_ABLETON);
    // A is out because it is marked, and A/B because it lies below A; only C is left to mark.
    EXPECT_EQ(dossiers_de_sets(activite), (std::vector<fs::path>{activite / "C"}));
}

TEST_F(Marqueur, CeQueLaRechercheNeCompteNiNeVisite) {
    // Hidden names, backups, samples, dated exports and old versions are passed over, and
    // "SAMPLES" shows that letter case does not matter. "_ExportsX" has the prefix without the
    // space and is searched as usual. F.als is a folder, so it does not make Faux a project in the
    // search.
    for (const auto* set :
         {"racine/Caché/.a.als", "racine/.cache/x.als", "racine/Backup/x.als",
          "racine/SAMPLES/x.als", "racine/_Exports 2024/x.als", "racine/Projet/Old Versions/x.als",
          "racine/Majuscules/M.ALS", "racine/_ExportsX/x.als", "racine/Faux/F.als/notes.txt",
          "dehors/Lié/l.als"}) {
        tmp.ecrire(set, "");
    }
    // A link to a folder is not followed, whatever it holds.
    fs::create_directory_symlink(tmp / "dehors/Lié", tmp / "racine/Lien");
    EXPECT_EQ(dossiers_de_sets(tmp / "racine"),
              (std::vector<fs::path>{tmp / "racine/Majuscules", tmp / "racine/_ExportsX"}));

    // The start folder counts its own sets (a folder named like one too) but is never listed.
    EXPECT_TRUE(dossiers_de_sets(tmp / "racine/Majuscules").empty());
    poser_infos_ableton_partout(essai, tmp / "racine/Faux");
    EXPECT_TRUE(fs::exists(cfg(tmp / "racine/Faux")));
    EXPECT_FALSE(fs::exists(tmp / "racine/Faux/F.als" / DOSSIER_INFOS_ABLETON));
}

// Only the last part of the path is judged and the disk is not read, so none of these paths has to
// exist. The extension matches in any letter case, a leading dot hides the set, and a trailing
// slash is accepted.
TEST(SetVisible, LeNomSeulCompte) {
    const struct {
        const char* chemin;
        bool visible;
    } cas[] = {
        {"/a/Song.als", true}, {"Song.ALS", true},   {"x.Als", true},
        {".Song.als", false},  {"Song.alsx", false}, {"Song.als.bak", false},
        {"als", false},        {"/a/.als", false},   {"dossier.als/", true},
    };
    for (const auto& c : cas) {
        EXPECT_EQ(est_set_visible(c.chemin), c.visible) << c.chemin;
    }
}

} // namespace
} // namespace velk::bibliotheque
