/*
 * Checks, with a trash double in a temporary folder, that a file thrown away leaves its place, and
 * that a refusal keeps the file and tells why.
 */
#include "suivi/rangement.hpp"

#include <gtest/gtest.h>

#include "plateforme/essai/corbeille_essai.hpp"
#include "plateforme/remplacements.hpp"
#include "soutien/dossier_temporaire.hpp"

namespace velk {
namespace {

namespace fs = std::filesystem;

TEST(VersLaCorbeille, JetteOuDitPourquoiEtLaisseEnPlace) {
    soutien::DossierTemporaire tmp;
    // Kept in a variable of its own so that the double can be told to refuse after it is
    // installed.
    auto corbeille = std::make_shared<plateforme::essai::CorbeilleEssai>(tmp / "corbeille");
    plateforme::Remplacements r;
    r.corbeille = corbeille;
    plateforme::PoseRemplacements pose(r);

    const auto jete = tmp.ecrire("Song/kick.wav", "k");
    EXPECT_TRUE(rangement::vers_la_corbeille(jete));
    EXPECT_FALSE(fs::exists(jete));

    corbeille->refuser(plateforme::EchecCorbeille{15, "not supported"});
    const auto garde = tmp.ecrire("Song/snare.wav", "s");
    // The message carries the path and the code 15, not the system's text "not supported".
    EXPECT_EQ(
        rangement::vers_la_corbeille(garde),
        Resultat<void>(Echec("« " + garde.string() + " » n'a pas pu aller à la Corbeille (15)")));
    EXPECT_EQ(soutien::DossierTemporaire::lire(garde), "s");
}

} // namespace
} // namespace velk
