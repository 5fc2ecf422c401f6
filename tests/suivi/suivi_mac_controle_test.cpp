// The hold of the watcher of local changes.

#include <gtest/gtest.h>

#include "socle/horloge.hpp"
#include "suivi/suivi_mac_controle.hpp"

namespace velk {
namespace {

using namespace std::chrono_literals;

TEST(ReporterControle, LongPuisCourtLaisseLaRetenueDixSecondesApresLeSecondAppel) {
    socle::horloge::Manuelle manuelle;
    suivi_mac::reporter_controle(true);
    EXPECT_EQ(suivi_mac::prochain_controle(), socle::horloge::maintenant() + 3600s);
    manuelle.avancer(100s);
    EXPECT_TRUE(suivi_mac::controle_retenu());

    // The short call replaces the hour even though it ends sooner: 3500 s were left, now 10 s.
    suivi_mac::reporter_controle(false);
    // Manual time stands still between calls, so this is the very instant the hold counted from.
    const auto second = socle::horloge::maintenant();
    EXPECT_EQ(suivi_mac::prochain_controle(), second + 10s);
    manuelle.avancer(9s);
    EXPECT_TRUE(suivi_mac::controle_retenu());
    // The end is exclusive: at exactly 10 s it is over.
    manuelle.avancer(1s);
    EXPECT_FALSE(suivi_mac::controle_retenu());
}

} // namespace
} // namespace velk
