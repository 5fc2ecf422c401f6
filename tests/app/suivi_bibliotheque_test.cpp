// The start-up task of the library's name-following: its first pass and the pause after each.

#include "app/suivi_bibliotheque.hpp"

#include <gtest/gtest.h>

#include "bibliotheque/racine.hpp"
#include "noyau/taches.hpp"
#include "service/base_signee.hpp"
#include "socle/horloge.hpp"
#include "soutien/dossier_temporaire.hpp"
#include "soutien/environnement.hpp"

namespace velk::main {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

struct SuiviPeriodique : ::testing::Test, essais_service::BaseSignee {
    soutien::DossierTemporaire maison;
    soutien::Environnement env;

    // Counts passes by their trace on the fake server: each recorded request to this path adds 1,
    // so the tests need no hook inside the task.
    std::size_t passes() const {
        std::size_t n = 0;
        for (const auto& q : base.requetes()) {
            n += q.chemin == "/rest/v1/organization_members";
        }
        return n;
    }
};

TEST_F(SuiviPeriodique, UnePasseApres120sPuis300sApresChaqueFin) {
    env.poser("HOME", maison.chemin().c_str());
    base.repondre("GET", "/rest/v1/organization_members", 200, "[]");
    fs::create_directories(maison / "VELK/Label/Song");
    bibliotheque::relier(essai.appli, "p1", maison / "VELK/Label/Song");

    // Must exist before the task starts, so that its first wait is measured on this clock.
    socle::horloge::Manuelle manuelle;
    auto fond = essai.appli.runtime_fond();
    ASSERT_TRUE(fond) << fond.error();
    lancer_tache(essai.appli, fond->get(), suivi_bibliotheque_periodique(essai.appli));
    // Time may move only once the task sleeps. Advancing 119 s earlier would start the 120 s wait
    // at 119 and put the first pass at 239.
    ASSERT_TRUE(manuelle.attendre_dormeurs(1));
    manuelle.avancer(119s);
    ASSERT_TRUE(manuelle.attendre_dormeurs(1));
    EXPECT_EQ(passes(), 0U);
    manuelle.avancer(1s);
    ASSERT_TRUE(essais_service::attendre_que([&] { return passes() == 1; }));
    // The request is seen before the pass has ended, and the 300 s pause starts at that end. Once
    // the task sleeps again at 120 s, 299 s more gives 419, still one pass, and the last second
    // reaches 420.
    ASSERT_TRUE(manuelle.attendre_dormeurs(1));
    manuelle.avancer(299s);
    ASSERT_TRUE(manuelle.attendre_dormeurs(1));
    EXPECT_EQ(passes(), 1U);
    manuelle.avancer(1s);
    ASSERT_TRUE(essais_service::attendre_que([&] { return passes() == 2; }));
}

} // namespace
} // namespace velk::main
