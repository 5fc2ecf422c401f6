#include "plateforme/linux/ouvrir.hpp"

#include <gtest/gtest.h>

#include "soutien/dossier_temporaire.hpp"

namespace velk::plateforme {
namespace {

// Only what can be checked without starting an application on the test machine.
TEST(OuvrirSysteme, UnElementAbsentEstIntrouvableEtRienNEstLance) {
    soutien::DossierTemporaire tmp;
    for (auto r :
         {ouvrir_chemin_systeme(tmp / "absent.wav"), montrer_element_systeme(tmp / "absent.wav")}) {
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().genre, EchecOuverture::Genre::introuvable);
    }
}

} // namespace
} // namespace velk::plateforme
