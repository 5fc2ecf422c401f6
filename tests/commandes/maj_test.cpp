// The panel's update commands: the version on offer, and the install button's refusals in their
// order, its failure and its success.

#include <gtest/gtest.h>

#include "alertes/maj.hpp"
#include "envois/envois_file.hpp"
#include "miroir/montees.hpp"
#include "panneau_essai.hpp"
#include "plateforme/essai/actualiseur_essai.hpp"
#include "soutien/executer.hpp"

namespace velk {
namespace {

using namespace essais_commandes;
using plateforme::MiseAJour;

// The update commands run against a fake updater whose state the test holds and changes between
// calls: what the check finds, whether the program can be replaced and what the download gives.
// The install test lifts one obstacle at a time, so that each refusal shows which condition is
// looked at next, until the installation succeeds and a restart is requested.
struct MajPanneau : ::testing::Test {
    Panneau p;
    std::shared_ptr<plateforme::essai::EtatActualiseurEssai> etat =
        std::make_shared<plateforme::essai::EtatActualiseurEssai>();

    void SetUp() override {
        // The factory keeps its own share of the state, so an updater built later sees the
        // settings made in the meantime.
        p.appli.etat<maj::Actualiseurs>().fabrique = [e = etat](app::Appli&) {
            return Resultat<std::unique_ptr<plateforme::Actualiseur>>(
                std::make_unique<plateforme::essai::ActualiseurEssai>(e));
        };
    }
    // Changes are made under the lock of the state, which the updater shares.
    void regler(std::function<void(plateforme::essai::EtatActualiseurEssai&)> f) {
        std::lock_guard v(etat->verrou);
        f(*etat);
    }
    // Replaces the whole queue with one entry in the given state.
    void envois(envois::EtatTache e) {
        auto& file = p.appli.etat<envois::File>();
        std::lock_guard v(file.verrou);
        file.taches.assign(1, envois::Tache{});
        file.taches[0].etat = e;
    }
};

TEST_F(MajPanneau, LaVersionOfferteEstCelleDuDernierControle) {
    // Before a check has run there is no version to offer.
    EXPECT_EQ(p.panneau("maj_disponible"), ok("null"));
    regler([](auto& e) {
        e.verification = std::optional<MiseAJour>(MiseAJour{"2.0.0", "u", "s"});
    });
    soutien::executer(maj::verifier(p.appli, true)); // the question is declined
    EXPECT_EQ(p.panneau("maj_disponible"), ok("\"2.0.0\""));
    EXPECT_EQ(p.site("maj_disponible"), ok("\"2.0.0\""));
}

TEST_F(MajPanneau, LInstallationRefuseDansLOrdrePuisInstalleEtRelance) {
    const MiseAJour v200{"2.0.0", "u", "s"};
    // An update is on offer from the start, so the first refusals cannot come from its absence.
    regler([&](auto& e) { e.verification = std::optional<MiseAJour>(v200); });
    envois(envois::EtatTache::attente);
    // The site's window first, even with an update there and uploads waiting.
    EXPECT_EQ(p.site("maj_installer"), refus(REFUS_SITE));
    EXPECT_EQ(p.panneau("maj_installer"),
              refus("Des envois sont en cours. Laisse-les finir, puis réessaie."));
    // A failed upload does not count as one in progress, so the queue no longer stands in the way.
    envois(envois::EtatTache::echec);
    // A deposit of the mirror refuses it as an upload does.
    miroir::MONTEES_EN_COURS.store(1);
    EXPECT_EQ(p.panneau("maj_installer"),
              refus("Des envois sont en cours. Laisse-les finir, puis réessaie."));
    // This counter is global to the program; left at 1, it would go on refusing here and in the
    // tests that follow.
    miroir::MONTEES_EN_COURS.store(0);
    regler([](auto& e) { e.verification = Echec("hors ligne"); });
    EXPECT_EQ(p.panneau("maj_installer"),
              refus("VELK n'a pas pu joindre le serveur des mises à jour. Réessaie plus tard."));
    EXPECT_EQ(p.lignes("mise à jour : rien trouvé (hors ligne)"), 1U);
    // An empty result means that the check worked and found nothing newer, unlike the failure
    // above, which has its own message.
    regler([](auto& e) { e.verification = std::optional<MiseAJour>{}; });
    EXPECT_EQ(p.panneau("maj_installer"), refus("Cette version est déjà la dernière."));
    regler([&](auto& e) {
        e.verification = std::optional<MiseAJour>(v200);
        e.remplacable = false;
    });
    EXPECT_EQ(p.panneau("maj_installer"), refus(std::string(plateforme::MAJ_DOSSIER_PROTEGE)));
    regler([](auto& e) {
        // The program can now be replaced, so the attempt gets as far as the package and fails
        // there.
        e.remplacable = true;
        e.paquet = Echec("signature du paquet invalide");
    });
    EXPECT_EQ(p.panneau("maj_installer"),
              refus("La mise à jour n'a pas pu s'installer. Rien n'a été remplacé."));
    EXPECT_EQ(p.lignes("mise à jour REFUSÉE : signature du paquet invalide"), 1U);
    // A failed installation must leave the running program alone.
    EXPECT_EQ(p.coquille.relances_demandees(), 0);

    regler([](auto& e) { e.paquet = std::string("paquet"); });
    EXPECT_EQ(p.panneau("maj_installer"), ok("null"));
    // Two attempts got this far: the one with the bad package and this one. The protected folder
    // was refused before the line was written.
    EXPECT_EQ(p.lignes("mise à jour : installation de 2.0.0"), 2U);
    EXPECT_EQ(p.lignes("mise à jour installée, relance"), 1U);
    EXPECT_EQ(p.coquille.relances_demandees(), 1);
    // Only the valid package was installed, and only once.
    EXPECT_EQ(etat->installes, std::vector<std::string>{"paquet"});
    // Neither a marker nor the flags of the other roads.
    EXPECT_FALSE(std::filesystem::exists(p.dossier / "relance-discrete"));
    EXPECT_FALSE(maj::MAJ_EN_ATTENTE(p.appli).load());
}

} // namespace
} // namespace velk
