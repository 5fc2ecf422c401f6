#include <gtest/gtest.h>

#include "miroir/garde.hpp"
#include "soutien/dossier_temporaire.hpp"

#include "etat/chemins.hpp"

namespace velk::miroir {
namespace {

// The marker is looked for in the path and its folders down to four components, never above.
TEST(GardeSurLeMac, LeMarqueurEstCherche_APartirDeQuatreComposants) {
    const soutien::DossierTemporaire dossier;
    // The test needs a temporary folder of exactly three components (/tmp/name) to hold a marker
    // that must stay unseen.
    if (chemins::composants(dossier.chemin()).size() != 3) {
        GTEST_SKIP() << "temporary folder not three components deep: " << dossier.chemin();
    }
    const auto& racine = dossier.chemin();
    std::filesystem::create_directories(racine / "a/b/c/d");
    std::filesystem::create_directories(racine / "x/y/z");

    // At three components: never seen, however deep the path below it.
    dossier.ecrire(MARQUEUR_GARDE, "");
    EXPECT_FALSE(est_garde_sur_le_mac(racine));
    EXPECT_FALSE(est_garde_sur_le_mac(racine / "a"));
    EXPECT_FALSE(est_garde_sur_le_mac(racine / "a/b/c/d/piste.wav"));

    // At four components: seen from itself and from everything below it, not from its sibling.
    dossier.ecrire(std::filesystem::path("a") / MARQUEUR_GARDE, "");
    EXPECT_TRUE(est_garde_sur_le_mac(racine / "a"));
    EXPECT_TRUE(est_garde_sur_le_mac(racine / "a/"));
    EXPECT_TRUE(est_garde_sur_le_mac(racine / "a/b/c/d/piste.wav"));
    EXPECT_FALSE(est_garde_sur_le_mac(racine / "x/y/z"));

    // Deeper: seen from the marked folder and below, not from the folders above it.
    dossier.ecrire(std::filesystem::path("x/y") / MARQUEUR_GARDE, "");
    EXPECT_TRUE(est_garde_sur_le_mac(racine / "x/y"));
    EXPECT_TRUE(est_garde_sur_le_mac(racine / "x/y/z/piste.wav"));
    EXPECT_FALSE(est_garde_sur_le_mac(racine / "x"));
}

TEST(GardeSurLeMac, UnCheminCourtOuVideNEstJamaisGarde) {
    EXPECT_FALSE(est_garde_sur_le_mac(""));
    EXPECT_FALSE(est_garde_sur_le_mac("/"));
    EXPECT_FALSE(est_garde_sur_le_mac("/home/u"));
    EXPECT_FALSE(est_garde_sur_le_mac("/nulle/part/ici/rien.wav"));
}

} // namespace
} // namespace velk::miroir
