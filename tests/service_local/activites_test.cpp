// The program's listing of activities against the stand-in service, signed in as the demo
// account.

#include <gtest/gtest.h>

#include "activites/activite.hpp"
#include "programme_local.hpp"
#include "soutien/executer.hpp"

namespace velk::essais {
namespace {

TEST(ActivitesServiceLocal, LeCompteDemoVoitSonActivitePersonnelleEtSonGroupe) {
    soutien::DossierTemporaire dossier;
    ServiceLocal service(dossier.chemin() / "donnees", {"--controle", "--demo"});
    auto essai = appli_sur(service);
    ASSERT_NO_FATAL_FAILURE(connecter_demo(service, *essai));
    essai->dossier.ecrire("activites.json", R"({"inconnue": "/sons"})");

    const auto liste = soutien::executer(activite::lister(essai->appli));
    ASSERT_TRUE(liste) << liste.error() << "\n" << essai->journal();
    // Its own activity, its group, and the studio "Orvan Dell" of studio mode's demo.
    ASSERT_EQ(liste->size(), 3U);
    const auto& perso = (*liste)[0];
    const auto& groupe = (*liste)[1];
    EXPECT_EQ((*liste)[2].nom, "Orvan Dell");
    EXPECT_EQ(perso.nom, "Démo");
    EXPECT_EQ(perso.genre_lisible, "artiste");
    EXPECT_EQ(perso.role, "proprietaire");
    EXPECT_EQ(groupe.nom, "Les Nuits Courtes");
    EXPECT_EQ(groupe.genre, "group");
    EXPECT_EQ(groupe.genre_lisible, "groupe");
    EXPECT_NE(perso.org, groupe.org);
    EXPECT_EQ(perso.dossier, std::nullopt);
}

} // namespace
} // namespace velk::essais
