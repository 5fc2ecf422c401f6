/*
 * Checks the template lookup and the tree copy on real files under a temporary folder. The fixture
 * lays out a home folder, the lookups turn a row of the software table and that home into sorted
 * template paths, and a chosen path can then be handed to the copy. The copy and folder-making
 * tests build their own trees, then read files back to see what was written, what was kept and
 * which error came out.
 */
#include "ouvrir/ouvrir_modeles.hpp"

#include "live/logiciels.hpp"
#include "soutien/dossier_temporaire.hpp"

#include <gtest/gtest.h>

#include <cerrno>

namespace velk::ouvrir {
namespace {

namespace fs = std::filesystem;
using soutien::DossierTemporaire;

// The result of par_id is dereferenced unchecked, so the identifier must be one that the table
// knows.
const logiciels::Logiciel& ligne(std::string_view id) {
    return *logiciels::par_id(id);
}

// A home folder with templates of Live in both of its folders and one Logic package.
class Maison : public ::testing::Test {
protected:
    // Demo.flp and Lisez-moi.txt sit beside the sets to be left out of the list, and the capitals
    // of Demo.ALS check that the extension matches in either case.
    void SetUp() override {
        tmp.ecrire("Music/Ableton/User Library/Templates/Default.als", "musique");
        tmp.ecrire("Music/Ableton/User Library/Templates/Demo.ALS", "demo");
        tmp.ecrire("Music/Ableton/User Library/Templates/Demo.flp", "pas live");
        tmp.ecrire("Music/Ableton/User Library/Templates/Lisez-moi.txt", "");
        tmp.ecrire("Documents/Ableton/User Library/Templates/Voix.als", "documents");
        tmp.ecrire(LOGIC / "Alternatives/000/ProjectData", "donnees");
        tmp.ecrire(LOGIC / "Resources/Info.plist", "plist");
    }
    // Relative to the home folder. The package is a folder, so it exists here through the two
    // files written inside it.
    const fs::path LOGIC = "Music/Audio Music Apps/Project Templates/Groupe.logicx";
    DossierTemporaire tmp;
};

TEST_F(Maison, ModelesDesDeuxDossiersTriesEnsemble) {
    // Sorting goes by the whole path, not by file name: Voix.als comes first because "Documents"
    // sorts before "Music".
    const fs::path live = tmp / "Music/Ableton/User Library/Templates";
    EXPECT_EQ(modeles_du_logiciel(ligne("ableton"), tmp.chemin()),
              (std::vector<fs::path>{tmp / "Documents/Ableton/User Library/Templates/Voix.als",
                                     live / "Default.als", live / "Demo.ALS"}));
    // The package is listed as one template, and the files inside it are not.
    EXPECT_EQ(modeles_du_logiciel(ligne("logic"), tmp.chemin()),
              (std::vector<fs::path>{tmp / LOGIC}));
    EXPECT_TRUE(modeles_du_logiciel(ligne("garageband"), tmp.chemin()).empty()); // no folder
    EXPECT_TRUE(modeles_du_logiciel(ligne("cubase"), tmp.chemin()).empty());     // missing
}

TEST_F(Maison, ModeleChoisiParSonNomExact) {
    const fs::path live = tmp / "Music/Ableton/User Library/Templates";
    // The name must carry its extension and match letter for letter. Blanks around it are dropped,
    // so " Default.als " is found while "demo.als" does not find Demo.ALS.
    EXPECT_EQ(modele_choisi(ligne("ableton"), tmp.chemin(), "Default"), std::nullopt);
    EXPECT_EQ(modele_choisi(ligne("ableton"), tmp.chemin(), " Default.als "), live / "Default.als");
    EXPECT_EQ(modele_choisi(ligne("ableton"), tmp.chemin(), "demo.als"), std::nullopt);
    // A blank name means no choice: the first template of the sorted list is taken, or nothing
    // when the list is empty, as for garageband below.
    EXPECT_EQ(modele_choisi(ligne("ableton"), tmp.chemin(), "  "),
              tmp / "Documents/Ableton/User Library/Templates/Voix.als");
    EXPECT_EQ(modele_choisi(ligne("garageband"), tmp.chemin(), ""), std::nullopt);
}

TEST_F(Maison, UnPaquetLogicCopieEnEntierSurUnProjetExistant) {
    const auto modele = modele_choisi(ligne("logic"), tmp.chemin(), "Groupe.logicx");
    ASSERT_TRUE(modele);
    const fs::path cible = tmp / "Projet/Groupe.logicx";
    // The target already holds an older Info.plist, which the copy must replace, and a Notes.txt
    // unknown to the template, which it must leave alone.
    tmp.ecrire("Projet/Groupe.logicx/Resources/Info.plist", "ancien");
    tmp.ecrire("Projet/Groupe.logicx/Notes.txt", "à garder");
    ASSERT_TRUE(copier_arbre(*modele, cible));
    EXPECT_EQ(DossierTemporaire::lire(cible / "Alternatives/000/ProjectData"), "donnees");
    EXPECT_EQ(DossierTemporaire::lire(cible / "Resources/Info.plist"), "plist");
    EXPECT_EQ(DossierTemporaire::lire(cible / "Notes.txt"), "à garder");

    // A source that is a single file is copied to exactly the target path, here under a name with
    // another extension case.
    ASSERT_TRUE(copier_arbre(tmp / "Music/Ableton/User Library/Templates/Demo.ALS",
                             tmp / "Projet/Demo.als"));
    EXPECT_EQ(DossierTemporaire::lire(tmp / "Projet/Demo.als"), "demo");
}

TEST(CopierArbre, UnLienVersUnDossierDuCheminNEstPasSuivi) {
    DossierTemporaire tmp;
    tmp.ecrire("Modele/Samples/kick.wav", "kick");
    // Followed, this link would lead back to Modele from inside it, and the copy would never end.
    fs::create_directory_symlink(tmp / "Modele", tmp / "Modele/Samples/retour");
    // A relative link resolves from the folder that holds it, so "." is Modele itself and makes
    // the same loop.
    fs::create_directory_symlink(".", tmp / "Modele/ici");
    tmp.ecrire("Ailleurs/son.wav", "son");
    // This one leads outside the folders being walked, so its content is copied.
    fs::create_directory_symlink(tmp / "Ailleurs", tmp / "Modele/ailleurs");
    ASSERT_TRUE(copier_arbre(tmp / "Modele", tmp / "Copie"));
    EXPECT_EQ(DossierTemporaire::lire(tmp / "Copie/Samples/kick.wav"), "kick");
    EXPECT_EQ(DossierTemporaire::lire(tmp / "Copie/ailleurs/son.wav"), "son"); // links followed
    // fs::exists follows links, so a link copied as a link to Modele would be seen here too.
    EXPECT_FALSE(fs::exists(tmp / "Copie/Samples/retour"));
    EXPECT_FALSE(fs::exists(tmp / "Copie/ici"));
}

TEST(CopierArbre, LaPremiereErreurDuSystemeEstRendue) {
    DossierTemporaire tmp;
    const auto absent = copier_arbre(tmp / "absent.als", tmp / "Projet/x.als");
    ASSERT_FALSE(absent);
    EXPECT_EQ(absent.error().value(), ENOENT);
    tmp.ecrire("Modele/a.wav", "a");
    tmp.ecrire("Projet", "un fichier à la place du dossier");
    // A plain file stands where the target folder should go: the copy fails and the file keeps its
    // text.
    EXPECT_FALSE(copier_arbre(tmp / "Modele", tmp / "Projet"));
    EXPECT_EQ(DossierTemporaire::lire(tmp / "Projet"), "un fichier à la place du dossier");
}

TEST(CreerDossiers, SousDossiersDeProToolsAcoteDUnExistant) {
    DossierTemporaire tmp;
    tmp.ecrire("Projet/Audio Files/prise.wav", "prise");
    // A subfolder that is already there counts as success and keeps its content.
    ASSERT_TRUE(creer_dossiers_du_logiciel(ligne("pro-tools").sous_dossiers, tmp / "Projet"));
    for (const char* nom : {"Audio Files", "Bounced Files", "Session File Backups"}) {
        EXPECT_TRUE(fs::is_directory(tmp / "Projet" / nom)) << nom;
    }
    EXPECT_EQ(DossierTemporaire::lire(tmp / "Projet/Audio Files/prise.wav"), "prise");
    // Made with its parents; a file in the way is the system's error.
    ASSERT_TRUE(creer_dossiers_du_logiciel(ligne("cubase").sous_dossiers, tmp / "Neuf/Projet"));
    EXPECT_TRUE(fs::is_directory(tmp / "Neuf/Projet/Images"));
    tmp.ecrire("Bloque/Media", "fichier");
    EXPECT_FALSE(creer_dossiers_du_logiciel(ligne("studio-one").sous_dossiers, tmp / "Bloque"));
}

} // namespace
} // namespace velk::ouvrir
