// The panel's validation of the import plan: the guard, the plan's refusals and the reply.

#include <gtest/gtest.h>

#include "panneau_essai.hpp"
#include "service/config.hpp"
#include "veille/importation.hpp"

namespace velk {
namespace {

using namespace essais_commandes;

TEST(ImportValider, LeSiteEstRefuseEtLePanneauRecoitLeBilan) {
    Panneau p;
    p.appli.etat<config::Cle>().paire = config::CleGardee{"abc", "cle"};
    p.connecter(3'000);
    EXPECT_EQ(p.panneau("import_valider"), refus("Aucun plan à valider."));

    // A kept lot with no project to go to: nothing is sent, nothing is queued.
    importation::LotImport lot;
    lot.id = "l1";
    lot.retenu = true;
    importation::PlanImport plan;
    plan.lots = {lot};
    p.appli.etat<importation::Importation>().plan = plan;
    EXPECT_EQ(p.site("import_valider"), refus(REFUS_SITE));
    EXPECT_EQ(p.lignes("plan validé"), 0U);
    EXPECT_EQ(p.panneau("import_valider"), ok(R"({"mis":0,"deja":0,"crees":0})"));
    EXPECT_EQ(p.lignes("plan validé : 0 mis en file"), 1U);
}

} // namespace
} // namespace velk
