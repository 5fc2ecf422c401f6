// The slots through which the floors below call the disk follower, the tidying and adoption.

#include <gtest/gtest.h>

#include <string>

#include "noyau/appli.hpp"
#include "soutien/appli_essai.hpp"
#include "suivi/brancher_suivi.hpp"
#include "suivi/crochets_suivi.hpp"

namespace velk {
namespace {

bool tous_remplis(const main::CrochetsSuivi& c) {
    return c.lancer_fil_suivi.rempli() && c.suivre_bibliotheque.rempli() &&
           c.relier_dossiers_retrouves.rempli() && c.adopter.rempli() &&
           c.charger_arbre_site.rempli() && c.proposer_rangement.rempli();
}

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
    EXPECT_FALSE(sans_resultat.appeler(1));
    ASSERT_TRUE(sans_resultat.remplir([&appels](int n) { appels += n; }));
    EXPECT_TRUE(sans_resultat.appeler(2));
    EXPECT_EQ(appels, 2);
}

TEST(BrancherSuivi, LesApplicationsDesEssaisOntChaqueCrochetEtUneNueLesAttend) {
    soutien::AppliEssai essai;
    EXPECT_TRUE(tous_remplis(main::CROCHETS_SUIVI(essai.appli)));

    app::Appli nue(std::nullopt);
    EXPECT_FALSE(main::CROCHETS_SUIVI(nue).relier_dossiers_retrouves.rempli());
    main::brancher_suivi(nue);
    EXPECT_TRUE(tous_remplis(main::CROCHETS_SUIVI(nue)));
    // A second call keeps what is there.
    main::brancher_suivi(nue);
    EXPECT_TRUE(tous_remplis(main::CROCHETS_SUIVI(nue)));
}

} // namespace
} // namespace velk
