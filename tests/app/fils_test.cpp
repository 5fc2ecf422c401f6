#include "app/fils.hpp"

#include <atomic>
#include <chrono>

#include <gtest/gtest.h>

#include "noyau/appli.hpp"
#include "noyau/taches.hpp"
#include "soutien/appli_essai.hpp"

namespace velk::main {
namespace {

namespace horloge = socle::horloge;
using namespace std::chrono_literals;

std::size_t occurrences(const std::string& texte, std::string_view motif) {
    std::size_t n = 0;
    for (auto pos = texte.find(motif); pos != std::string::npos;
         pos = texte.find(motif, pos + motif.size())) {
        ++n;
    }
    return n;
}

TEST(Fils, LAccessibiliteNEstDiteQuUneFoisParExecution) {
    horloge::Manuelle manuelle;
    soutien::AppliEssai essai;
    auto fond = essai.appli.runtime_fond();
    ASSERT_TRUE(fond.has_value()) << fond.error();
    lancer_tache(essai.appli, fond->get(), fil_accessibilite(essai.appli));
    ASSERT_TRUE(manuelle.attendre_dormeurs(1));
    manuelle.avancer(10min);
    ASSERT_TRUE(manuelle.attendre_dormeurs(1));
    EXPECT_EQ(occurrences(essai.journal(), "accessibilité : accordée (VELK 1.6.12, cdhash ?)\n"),
              1U);
    EXPECT_EQ(ETAT_ACCESSIBILITE(essai.appli).load(), 2);
    // The application going away ends the task, which sleeps on hand-moved time.
}

TEST(Fils, UnFilDeLApplicationSArreteAvecElle) {
    std::atomic<bool> fini{false};
    {
        app::Appli appli(std::nullopt);
        ASSERT_TRUE(appli.lancer_fil([&fini](std::stop_token arret) {
            while (dormir_sauf_arret(arret, 24h)) {
            }
            fini = true;
        }));
    }
    EXPECT_TRUE(fini.load());
}

} // namespace
} // namespace velk::main
