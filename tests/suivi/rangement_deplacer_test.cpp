// Moves of the user's folders: the reasons to refuse, never over anything, and the undo journal.

#include "suivi/rangement.hpp"

#include <gtest/gtest.h>

#include "etat/inventaire.hpp"
#include "etat/registre.hpp"
#include "soutien/appli_essai.hpp"
#include "soutien/dossier_temporaire.hpp"
#include "suivi/rangement_retenue.hpp"

namespace velk::rangement {
namespace {

namespace fs = std::filesystem;

// Answers that nothing is open, so the moves below do not depend on what runs on the machine.
const OuvertDans LIBRE = [](const fs::path&) { return false; };

struct Deplacements : ::testing::Test {
    soutien::AppliEssai essai;
    soutien::DossierTemporaire tmp;

    // The undo journal as raw text, since the tests check its exact lines and their order.
    std::string annuler() const {
        return soutien::DossierTemporaire::lire(essai.donnees() / "rangement-annuler.jsonl");
    }
};

TEST_F(Deplacements, LesRaisonsDansLeurOrdre) {
    const fs::path p = tmp / "Song";
    // Both reasons hold here and the open program is named first. The folder does not exist yet,
    // and with neither reason the answer is still "no refusal": a missing source is left to the
    // move itself.
    EXPECT_EQ(refus_de_deplacer(p, true, true),
              "« " + p.string() + " » est ouvert dans un logiciel : rien ne bouge");
    EXPECT_EQ(refus_de_deplacer(p, false, true),
              "« " + p.string() + " » est en cours d'ouverture : rien ne bouge");
    EXPECT_EQ(refus_de_deplacer(p, false, false), std::nullopt);
    tmp.ecrire("Song/Sous/Fond/a.wav", "a");
    // Just the deepest folder is unreadable, two levels below the project, so the search has to go
    // all the way down to find it.
    inventaire::refuser_pour_essai([&](const fs::path& d) { return d == p / "Sous/Fond"; });
    EXPECT_TRUE(a_un_dossier_illisible(p));
    EXPECT_EQ(refus_de_deplacer(p, false, false),
              "« " + p.string() +
                  " » a des fichiers pas entièrement téléchargés d'iCloud : rien ne bouge");
    // An empty function lifts the refusal. It has to be lifted before the move below, whose
    // expected reason is the open program.
    inventaire::refuser_pour_essai({});
    EXPECT_FALSE(a_un_dossier_illisible(p));

    tmp.ecrire("Song/a.als", "x");
    // The probe says that everything is open. A refused move must leave the set where it is and
    // write no undo line, as undoing would otherwise try to reverse a move that did not happen.
    const auto refus = deplacer_et_noter(essai.appli, p, tmp / "Ailleurs/Song",
                                         [](const fs::path&) { return true; });
    EXPECT_EQ(refus.error(), "« " + p.string() + " » est ouvert dans un logiciel : rien ne bouge");
    EXPECT_TRUE(fs::exists(p / "a.als"));
    EXPECT_FALSE(fs::exists(essai.donnees() / "rangement-annuler.jsonl"));
}

// A source that is gone makes nothing at the target: no parent folders, on a disk that may not
// be there; and the two places stay out of the sort of local changes while the move runs.
TEST_F(Deplacements, UneSourcePartieNeCreeRienALaCible) {
    const auto fait =
        deplacer_dossier(essai.appli, tmp / "Disque/Song", tmp / "Disque/En cours/Song", LIBRE);
    ASSERT_FALSE(fait);
    EXPECT_EQ(fait.error(),
              "« " + (tmp / "Disque/Song").string() + " » n'est plus là : rien ne bouge");
    // Even the common parent is absent, which shows that the source is checked before any folder
    // is made for the target.
    EXPECT_FALSE(fs::exists(tmp / "Disque"));

    tmp.ecrire("Disque/Song/a.als", "x");
    std::vector<bool> retenus;
    // The hook runs just before the move. It asks about a file inside the source and about the
    // target itself, so the hold has to cover what lies below a path as well as the path.
    avant_deplacement_pour_essai([&](const fs::path&) {
        retenus.push_back(chemin_retenu(tmp / "Disque/Song/a.als") &&
                          chemin_retenu(tmp / "Disque/En cours/Song"));
    });
    ASSERT_TRUE(
        deplacer_dossier(essai.appli, tmp / "Disque/Song", tmp / "Disque/En cours/Song", LIBRE));
    avant_deplacement_pour_essai({});
    // Exactly one true: the hook ran once and both places were held at that moment.
    EXPECT_EQ(retenus, std::vector<bool>{true});
    EXPECT_TRUE(fs::exists(tmp / "Disque/En cours/Song/a.als"));
}

TEST_F(Deplacements, JamaisParDessusEtLaCasseSeule) {
    tmp.ecrire("mon projet/a.wav", "a");
    tmp.ecrire("Autre/b.wav", "b");
    const auto prise = deplacer_dossier(essai.appli, tmp / "mon projet", tmp / "Autre", LIBRE);
    // The target is another project's folder. It is refused by name, and its own file is read
    // again to show that nothing was merged into it.
    EXPECT_EQ(prise.error(),
              "« " + (tmp / "Autre").string() + " » existe déjà : rien n'est écrasé");
    EXPECT_EQ(soutien::DossierTemporaire::lire(tmp / "Autre/b.wav"), "b");

    // Letter case only: the item itself is no taken place.
    EXPECT_FALSE(place_prise(tmp / "mon projet", tmp / "Mon Projet"));
    // The very same path does count as taken. A new letter case must not, because on a disk that
    // ignores case the target "exists" as soon as the source does, and a plain existence test
    // would refuse each such renaming.
    EXPECT_TRUE(place_prise(tmp / "mon projet", tmp / "mon projet"));
    ASSERT_TRUE(deplacer_dossier(essai.appli, tmp / "mon projet", tmp / "Mon Projet", LIBRE));
    EXPECT_EQ(soutien::DossierTemporaire::lire(tmp / "Mon Projet/a.wav"), "a");

    // Missing parents are made.
    ASSERT_TRUE(deplacer_dossier(essai.appli, tmp / "Mon Projet", tmp / "x/y/Mon Projet", LIBRE));
    EXPECT_TRUE(fs::exists(tmp / "x/y/Mon Projet/a.wav"));
}

TEST_F(Deplacements, UnDeplacementNoteSuitLeRegistreEtLeJournal) {
    const auto de = tmp / "Song";
    tmp.ecrire("Song/a.als", "x");
    // The link has to follow both moves, or the project would be tied to a folder that is gone.
    registre::lier_dossier(essai.appli, de, "p1");
    ASSERT_TRUE(deplacer_et_noter(essai.appli, de, tmp / "Rangés/Song", LIBRE));
    ASSERT_TRUE(deplacer_et_noter(essai.appli, tmp / "Rangés/Song", tmp / "Song 2", LIBRE));
    // One JSON object per line, oldest first. The second move starts where the first ended, so the
    // undo has to run from the last line back to the first.
    EXPECT_EQ(annuler(), "{\"de\":\"" + de.string() + "\",\"vers\":\"" +
                             (tmp / "Rangés/Song").string() + "\"}\n{\"de\":\"" +
                             (tmp / "Rangés/Song").string() + "\",\"vers\":\"" +
                             (tmp / "Song 2").string() + "\"}\n");
    // The registry is keyed by the folder's full path, so following a move means replacing the
    // key: the new one is there and the first one is gone.
    const auto projets = registre::lire(essai.appli)->projets;
    EXPECT_EQ(projets.count((tmp / "Song 2").string()), 1U);
    EXPECT_EQ(projets.count(de.string()), 0U);

    // Fields left empty are not written, so a trash gesture has the single key "corbeille".
    noter_geste(essai.appli, Geste{.de = {}, .vers = {}, .corbeille = tmp / "Vide"});
    EXPECT_TRUE(annuler().ends_with("{\"corbeille\":\"" + (tmp / "Vide").string() + "\"}\n"));
}

} // namespace
} // namespace velk::rangement
