/*
 * Applies lists of settings coming from the bridge and checks the memory, disk, journal and events
 * they leave behind. Items run in list order and the first failure ends the run, but nothing
 * already applied is undone. Each test starts from two watches held in memory only, so a
 * veilles.json on disk proves that a removal was saved.
 */
#include "pont/pont.hpp"

#include <filesystem>

#include <gtest/gtest.h>

#include "soutien/appli_essai.hpp"
#include "soutien/dossier_temporaire.hpp"
#include "veille/veille.hpp"

namespace velk::pont {
namespace {

using soutien::DossierTemporaire;

const veille::Veille SONS{"v1", "/home/ana/Sons", "p1", "Démo", false};
const veille::Veille IMPORT{"v2", "/home/ana/Import", "p2", "Album", true};

// Puts the watches straight into the application's state without saving them or sending an event;
// the tests that expect no file or an exact number of events depend on this.
struct Pont {
    Pont() { essai.appli.etat<veille::Veilles>().veilles = {SONS, IMPORT}; }
    std::size_t lignes(std::string_view texte) {
        const auto journal = essai.journal();
        std::size_t n = 0;
        // Counts occurrences rather than lines, and restarts one byte further on, so overlapping
        // matches count as well.
        for (auto i = journal.find(texte); i != std::string::npos; i = journal.find(texte, i + 1)) {
            ++n;
        }
        return n;
    }
    // The name must match in full, unlike the journal search above.
    std::size_t evenements(std::string_view nom) {
        std::size_t n = 0;
        for (const auto& e : essai.coquille.evenements()) {
            n += e.nom == nom ? 1 : 0;
        }
        return n;
    }
    soutien::AppliEssai essai;
};

TEST(ReglagesDuPont, AppliquesDansLOrdre) {
    Pont p;
    ASSERT_TRUE(appliquer_reglages(p.essai.appli, {DemarrageSession{true}, RetirerVeille{"v1"}}));
    EXPECT_EQ(p.essai.coquille.demarrage_auto(), true);
    EXPECT_EQ(p.lignes("lancement à l'ouverture de session (pont) : oui"), 1U);
    EXPECT_EQ(veille::liste(p.essai.appli), std::vector<veille::Veille>{IMPORT});
    // Searches the raw text for the identifiers, which suffices because v1 and v2 appear in no
    // other field of the two watches.
    const auto fichier = DossierTemporaire::lire(p.essai.dossier / "veilles.json");
    EXPECT_EQ(fichier.find("v1"), std::string::npos);
    EXPECT_NE(fichier.find("v2"), std::string::npos);
    // Once by the removal, once more by the settings, both with the new list.
    const auto evenements = p.essai.coquille.evenements();
    ASSERT_EQ(evenements.size(), 2U);
    for (const auto& e : evenements) {
        EXPECT_EQ(e.nom, "veilles-changees");
        EXPECT_EQ(e.charge, veille::json_veilles({IMPORT}));
    }

    ASSERT_TRUE(appliquer_reglages(p.essai.appli, {DemarrageSession{false}}));
    EXPECT_EQ(p.essai.coquille.demarrage_auto(), false);
    EXPECT_EQ(p.lignes("lancement à l'ouverture de session (pont) : non"), 1U);
    // An empty list is a success, not a refusal.
    EXPECT_TRUE(appliquer_reglages(p.essai.appli, {}));
}

// The page gets a fixed sentence while the system's own reason goes to the journal only.
TEST(ReglagesDuPont, UnDemarrageRefuseArreteLaSuite) {
    Pont p;
    p.essai.coquille.echouer("regler_demarrage_auto", "refus du système");
    EXPECT_EQ(appliquer_reglages(p.essai.appli, {DemarrageSession{true}, RetirerVeille{"v1"}}),
              Resultat<void>(Echec("Le PC n'a pas accepté le changement.")));
    EXPECT_EQ(p.lignes("lancement à l'ouverture de session refusé : refus du système"), 1U);
    // The success line carries "(pont)" and the refusal line does not, so zero matches means
    // success was not reported.
    EXPECT_EQ(p.lignes("(pont)"), 0U);
    EXPECT_EQ(p.essai.coquille.demarrage_auto(), false);
    // The removal stood second in the list and was not reached: both watches remain, with no file
    // written and no event sent.
    EXPECT_EQ(veille::liste(p.essai.appli).size(), 2U);
    EXPECT_FALSE(std::filesystem::exists(p.essai.dossier / "veilles.json"));
    EXPECT_TRUE(p.essai.coquille.evenements().empty());
}

TEST(ReglagesDuPont, LesReglagesAvantUnEchecRestentAppliques) {
    Pont p;
    p.essai.dossier.ecrire("activites.json", R"({"o1": "/home/ana/Label"})");
    // The atomic write's temporary name taken by a folder: the write fails even for root.
    std::filesystem::create_directory(p.essai.dossier / "activites.json.ecriture");

    EXPECT_EQ(appliquer_reglages(p.essai.appli, {RetirerVeille{"v2"}, DemarrageSession{true},
                                                 OublierActivite{"o1"}, RetirerVeille{"v1"}}),
              Resultat<void>(Echec("L'écriture sur le disque a échoué.")));
    // Only the items before the failure took effect: v2 is gone and v1, listed after it, is still
    // there.
    EXPECT_EQ(veille::liste(p.essai.appli), std::vector<veille::Veille>{SONS});
    EXPECT_EQ(p.essai.coquille.demarrage_auto(), true);
    // One event comes from removing v2 and one from the closing announcement, which is sent even
    // though the list failed halfway.
    EXPECT_EQ(p.evenements("veilles-changees"), 2U);
    EXPECT_EQ(p.evenements("velk-bureau-activites"), 0U);

    // An activity that follows nothing is no failure: the items after it run.
    ASSERT_TRUE(appliquer_reglages(p.essai.appli, {OublierActivite{"o9"}, RetirerVeille{"v1"}}));
    EXPECT_TRUE(veille::liste(p.essai.appli).empty());
}

} // namespace
} // namespace velk::pont
