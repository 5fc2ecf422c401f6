// The slots through which the floors below call the disk follower, the tidying and adoption.

#include <gtest/gtest.h>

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

TEST(BrancherSuivi, LesApplicationsDesEssaisOntChaqueCrochetEtUneNueLesAttend) {
    soutien::AppliEssai essai;
    EXPECT_TRUE(tous_remplis(main::CROCHETS_SUIVI(essai.appli)));

    // A bare application has them empty; a slot filled before keeps its own callable.
    app::Appli nue(std::nullopt);
    auto& crochets = main::CROCHETS_SUIVI(nue);
    EXPECT_FALSE(crochets.relier_dossiers_retrouves.rempli());
    int suivis = 0;
    ASSERT_TRUE(crochets.suivre_bibliotheque.remplir([&suivis](app::Appli&) { ++suivis; }));
    main::brancher_suivi(nue);
    EXPECT_TRUE(tous_remplis(crochets));
    EXPECT_TRUE(crochets.suivre_bibliotheque.appeler(nue));
    EXPECT_EQ(suivis, 1);
}

} // namespace
} // namespace velk
