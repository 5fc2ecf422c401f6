// A slot that gives back what its callable returns.

#include <gtest/gtest.h>

#include <string>

#include "noyau/crochet_appel.hpp"

namespace velk {
namespace {

// The first callable accepted stays for good. An empty one is refused without using up the slot,
// which can still be filled afterwards.
TEST(CrochetAppel, VideIlNAppelleRienPuisIlGardeSonPremierAppel) {
    main::CrochetAppel<int(std::string)> avec_resultat;
    EXPECT_EQ(avec_resultat.appeler("a"), std::nullopt);
    EXPECT_FALSE(avec_resultat.remplir({}));
    EXPECT_FALSE(avec_resultat.rempli());
    ASSERT_TRUE(avec_resultat.remplir([](std::string s) { return static_cast<int>(s.size()); }));
    EXPECT_FALSE(avec_resultat.remplir([](std::string) { return -1; }));
    EXPECT_EQ(avec_resultat.appeler("abc"), 3);

    int appels = 0;
    main::CrochetAppel<void(int)> sans_resultat;
    // With no result to wrap, the call returns a bool: false when the slot is empty, true when the
    // callable ran.
    EXPECT_FALSE(sans_resultat.appeler(1));
    ASSERT_TRUE(sans_resultat.remplir([&appels](int n) { appels += n; }));
    EXPECT_TRUE(sans_resultat.appeler(2));
    // 2 and not 3: the call made with 1 before filling was dropped, not kept for later.
    EXPECT_EQ(appels, 2);
}

} // namespace
} // namespace velk
