/*
 * Checks the slots through which the application reaches the mirror's functions. The first test
 * passes a move-only argument through a slot, empty and then filled; the second compares the slots
 * of a bare application with those of the application built for tests.
 */
#include "noyau/crochets_miroir.hpp"

#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "noyau/appli.hpp"
#include "soutien/appli_essai.hpp"

namespace velk::main {
namespace {

// std::unique_ptr cannot be copied, so a slot that copied its argument anywhere on the way would
// not compile with this signature.
TEST(CrochetAppel, UnArgumentQuiNeSeCopiePasArriveDeplace) {
    CrochetAppel<int(std::unique_ptr<int>)> crochet;
    EXPECT_FALSE(crochet.rempli());
    EXPECT_EQ(crochet.appeler(std::make_unique<int>(1)), std::nullopt);
    EXPECT_FALSE(crochet.remplir({}));
    EXPECT_FALSE(crochet.rempli());

    std::vector<int> vus;
    ASSERT_TRUE(crochet.remplir([&vus](std::unique_ptr<int> n) {
        vus.push_back(*n);
        return *n * 10;
    }));
    EXPECT_FALSE(crochet.remplir([](std::unique_ptr<int>) { return -1; }));
    // The argument reaches the callable moved, and its result comes back.
    EXPECT_EQ(crochet.appeler(std::make_unique<int>(4)), 40);
    // The 1 passed while the slot was empty never reached the callable, and the refused second
    // callable did not replace the first.
    EXPECT_EQ(vus, (std::vector<int>{4}));
}

// The slots belong to an application object, so each one has to be filled for itself.
TEST(CrochetsMiroir, UneApplicationNueLesALaissesVidesEtCelleDesEssaisLesARemplis) {
    app::Appli nue(std::nullopt);
    EXPECT_FALSE(ACTIVER_MIROIR(nue).rempli());
    EXPECT_FALSE(RATTRAPER_MIROIR(nue).rempli());
    EXPECT_FALSE(MONTER_FICHIERS(nue).rempli());

    soutien::AppliEssai essai;
    EXPECT_TRUE(ACTIVER_MIROIR(essai.appli).rempli());
    EXPECT_TRUE(RATTRAPER_MIROIR(essai.appli).rempli());
    EXPECT_TRUE(MONTER_FICHIERS(essai.appli).rempli());
}

} // namespace
} // namespace velk::main
