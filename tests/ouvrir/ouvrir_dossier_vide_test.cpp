#include <gtest/gtest.h>

#include "ouvrir/ouvrir.hpp"
#include "soutien/dossier_temporaire.hpp"

namespace velk::ouvrir {
namespace {

TEST(OuvrirDossierVide, SeulDSStoreCompteCommeVide) {
    soutien::DossierTemporaire tmp;
    EXPECT_TRUE(dossier_vide(tmp.chemin()));
    tmp.ecrire(".DS_Store", "");
    EXPECT_TRUE(dossier_vide(tmp.chemin()));
    tmp.ecrire("sous/.DS_Store", "");
    EXPECT_FALSE(dossier_vide(tmp.chemin()));
    EXPECT_TRUE(dossier_vide(tmp / "sous"));
    // A folder that cannot be listed counts as empty.
    EXPECT_TRUE(dossier_vide(tmp / "absent"));
    EXPECT_TRUE(dossier_vide(tmp / "sous/.DS_Store"));
}

} // namespace
} // namespace velk::ouvrir
