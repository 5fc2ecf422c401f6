/*
 * Checks the conversions to whole seconds since 1970, from a Windows date and from the system
 * clock's time points. Both round down and give 0 for anything earlier than 1970.
 */
#include <gtest/gtest.h>

#include "etat/temps.hpp"
#include "socle/horloge.hpp"

namespace velk {
namespace {

using namespace std::chrono_literals;

TEST(Temps, SecondesUnixDUneDateWindows) {
    struct Cas {
        std::uint64_t date;
        std::uint64_t attendu;
    };
    // Windows dates count units of 100 ns from 1601, and the first value is 1970. 19'999'999 units
    // past it are 1.9999999 s, hence 1.
    for (const Cas& c :
         {Cas{116'444'736'000'000'000ULL, 0}, Cas{116'444'736'010'000'000ULL, 1},
          Cas{116'444'736'019'999'999ULL, 1}, Cas{116'444'735'999'999'999ULL, 0}, Cas{0, 0},
          // Negative once read as signed: earlier than 1601.
          Cas{0x8000'0000'0000'0000ULL, 0}, Cas{133'000'000'000'000'000ULL, 1'655'526'400}}) {
        EXPECT_EQ(temps::secondes_unix(static_cast<std::uint32_t>(c.date),
                                       static_cast<std::uint32_t>(c.date >> 32)),
                  c.attendu)
            << c.date;
    }
}

TEST(Temps, AvantMilNeufCentSoixanteDixDonneZero) {
    const std::chrono::system_clock::time_point epoque{};
    EXPECT_EQ(temps::secondes_depuis_1970(epoque - 1s), 0U);
    EXPECT_EQ(temps::secondes_depuis_1970(epoque - 500ms), 0U);
    EXPECT_EQ(temps::secondes_depuis_1970(epoque + 1900ms), 1U);
    {
        // While this manual clock lives, maintenant reads it: -10 s plus 12.5 s is 2.5 s, hence 2.
        // After the block the real clock answers again.
        socle::horloge::Manuelle horloge(epoque - 10s);
        EXPECT_EQ(temps::maintenant(), 0U);
        horloge.avancer(12500ms);
        EXPECT_EQ(temps::maintenant(), 2U);
    }
    EXPECT_GT(temps::maintenant(), 1'700'000'000U);
}

} // namespace
} // namespace velk
