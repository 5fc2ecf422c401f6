// The panel's import plan: reading a folder into a plan, the plan in progress, the correction of
// one lot, and the validation's guard and reply.

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <stdexcept>

#include "panneau_essai.hpp"
#include "service/config.hpp"
#include "soutien/attendre.hpp"
#include "soutien/dossier_temporaire.hpp"
#include "soutien/serveur_essai.hpp"
#include "veille/importation.hpp"

namespace velk {
namespace {

using namespace essais_commandes;
namespace fs = std::filesystem;
using Json = nlohmann::json;

// A folder of sounds is read into a plan of lots, which is then corrected and validated through
// the panel's commands. A fake database server answers the list of projects, so that lots can be
// matched by title and the requests counted. Reading is also started directly with a reader chosen
// by the test, in order to make it fail or to hold it back. The plan kept in the application is
// the shared state: a successful reading replaces it, a correction edits it, and both send it
// whole to the pages.
std::string racine(const fs::path& dossier) {
    return Json{{"racine", dossier.string()}}.dump();
}

// The panel with the hosted database on a fake server whose table "projects" holds "Nuit", and
// a folder of two project folders.
struct LirePlan : ::testing::Test {
    // The certificate has to cover both names in use: the site is reached as localhost, and
    // abc.localhost joins the "abc" of the key to the base domain set below.
    soutien::ServeurEssai serveur{soutien::AutoriteEssai::principale().emettre(
        {"abc.localhost", "localhost"}, {"127.0.0.1"})};
    // Built only in the setup, because its options need the port of the running server.
    std::unique_ptr<Panneau> p;
    soutien::DossierTemporaire sons;

    void SetUp() override {
        auto o = essais_service::options_site(serveur.adresse().replace(8, 9, "localhost"));
        o.reglages.domaine_base = fmt::format("localhost:{}", serveur.port());
        p = std::make_unique<Panneau>(std::move(o));
        p->appli.etat<config::Cle>().paire = config::CleGardee{"abc", "cle"};
        serveur.repondre("GET", "/rest/v1/projects", 200,
                         R"([{"id":"p1","title":"Nuit","project_folders":null}])");
        sons.ecrire("Nuit/a.wav", "aaa");
        sons.ecrire("Jour/b.wav", "bb");
        // Same bytes as Nuit/a.wav, so the three files make two sounds and one duplicate.
        sons.ecrire("Jour/c.wav", "aaa");
    }
    // Members are destroyed in reverse order, which would remove the sound folder before the
    // panel; ending the panel here keeps the folder and the server there for it until the end.
    void TearDown() override { p.reset(); }

    void connecter() {
        // The session reaches the application as a cookie. Tests that skip this call show the
        // signed-out behaviour.
        p->coquille.ajouter_cookie(essais_service::cookie(
            "sb-abc-auth-token", essais_service::valeur_session(essais_service::jeton_pour(3'000)),
            "localhost"));
    }
    // Counts the requests for the projects table, which tells a refusal made beforehand from one
    // made after asking the server.
    std::size_t listages() const {
        std::size_t n = 0;
        for (const auto& q : serveur.requetes()) {
            n += q.chemin == "/rest/v1/projects" ? 1 : 0;
        }
        return n;
    }
    std::vector<plateforme::essai::EvenementEmis> annonces() const {
        return p->evenements(importation::EVENEMENT_PLAN);
    }
    // A refusal comes back as its text, so a comparison with a plan fails and shows the reason.
    std::string plan_en_cours() {
        auto r = p->panneau("import_plan");
        return r ? *r : r.error();
    }
};

TEST_F(LirePlan, CeQuiNEstPasUnDossierEstRefuseSansRienDemanderNiNoter) {
    // Signed in on purpose: the absence of requests below is then due to the bad folder and not to
    // a missing session.
    connecter();
    EXPECT_EQ(p->panneau("import_plan"), ok("null"));
    // A file, a path that does not exist and an empty path get the same answer.
    for (const auto& chemin : {sons / "Nuit" / "a.wav", sons / "absent", fs::path()}) {
        EXPECT_EQ(p->panneau("import_lire", racine(chemin)), refus("Ce n'est pas un dossier."))
            << chemin;
    }
    // Position 0 means that the message starts this way; the detail of the type error after it is
    // left open.
    EXPECT_EQ(p->panneau("import_lire", R"({"racine":3})")
                  .error()
                  .find("invalid args `racine` for command `import_lire`"),
              0U);
    EXPECT_EQ(listages(), 0U);
    EXPECT_EQ(p->lignes("pour un plan d'import"), 0U);
    EXPECT_TRUE(annonces().empty());
    EXPECT_EQ(p->panneau("import_plan"), ok("null"));
}

TEST_F(LirePlan, ConnecteLesLotsTrouventLeursProjetsEtLePlanVaAuxPages) {
    connecter();
    const auto reponse = p->panneau("import_lire", racine(sons.chemin()));
    ASSERT_TRUE(reponse) << reponse.error();
    EXPECT_EQ(listages(), 1U);
    const auto plan = Json::parse(*reponse);
    EXPECT_EQ(plan["racine"], sons.chemin().string());
    ASSERT_EQ(plan["lots"].size(), 2U);
    // By title: "Jour" (to create, not kept), then "Nuit" (its project found, kept).
    EXPECT_EQ(plan["lots"][0]["titre"], "Jour");
    EXPECT_EQ(plan["lots"][0]["projet"], nullptr);
    EXPECT_EQ(plan["lots"][0]["a_creer"], true);
    EXPECT_EQ(plan["lots"][0]["retenu"], false);
    EXPECT_EQ(plan["lots"][1]["projet"], "p1");
    EXPECT_EQ(plan["lots"][1]["projet_titre"], "Nuit");
    EXPECT_EQ(plan["lots"][1]["retenu"], true);
    // "Jour" is the one lot without a project; "Nuit" was matched by its title.
    EXPECT_EQ(plan["sans_projet"], 1);
    // The event, the reply and the plan in progress are the same plan.
    const auto emis = annonces();
    ASSERT_EQ(emis.size(), 1U);
    // The event names no window in particular.
    EXPECT_EQ(emis[0].fenetre, std::nullopt);
    EXPECT_EQ(emis[0].charge, *reponse);
    EXPECT_EQ(plan_en_cours(), *reponse);
}

TEST_F(LirePlan, DeconnecteLePlanSeLitSansProjetsEntreSesDeuxLignes) {
    // No window is tested: the site's gets the plan too.
    const auto reponse = p->site("import_lire", racine(sons.chemin()));
    ASSERT_TRUE(reponse) << reponse.error();
    // Without a session the server is not asked, so even "Nuit", which exists there, is marked as
    // to be created.
    EXPECT_EQ(listages(), 0U);
    const auto plan = Json::parse(*reponse);
    for (const auto& lot : plan["lots"]) {
        EXPECT_EQ(lot["projet"], nullptr);
        EXPECT_EQ(lot["a_creer"], true);
        EXPECT_EQ(lot["retenu"], false);
    }
    const auto journal = p->journal();
    const auto lecture =
        journal.find("lecture de « " + sons.chemin().string() + " » pour un plan d'import");
    // a.wav and c.wav hold the same sound: whichever the walk meets second is the duplicate.
    const auto bilan = journal.find("plan : 2 lot(s), 2 fichier(s) à envoyer, 0 déjà envoyé(s), "
                                    "1 doublon(s), 0 session(s), 2 sans projet");
    // Both lines must be found before their positions are compared, since a missing one would give
    // npos, the largest position.
    ASSERT_NE(lecture, std::string::npos);
    ASSERT_NE(bilan, std::string::npos) << journal;
    EXPECT_LT(lecture, bilan);
    EXPECT_EQ(annonces().back().charge, *reponse);
}

TEST_F(LirePlan, UneLectureQuiEchoueGardeLePlanEnCours) {
    // A first, successful reading leaves a plan that the failure must not disturb.
    ASSERT_TRUE(p->panneau("import_lire", racine(sons / "Nuit")));
    const auto avant = plan_en_cours();
    const auto annonces_avant = annonces().size();
    // Takes the place of the real reader, with the same parameters, and fails as a lost disk
    // would.
    auto echoue = [](app::Appli&, const fs::path&,
                     std::span<const service::ProjetDuSite>) -> importation::PlanImport {
        throw std::runtime_error("disque débranché");
    };
    // Called directly because the command's arguments have no place for a reader.
    auto f = essais_service::demarrer(
        *p->runtime, commandes::lire_plan(p->appli, sons.chemin().string(), echoue));
    ASSERT_EQ(f.wait_for(20s), std::future_status::ready);
    EXPECT_EQ(f.get(), refus("Lecture interrompue : disque débranché"));
    EXPECT_EQ(plan_en_cours(), avant);
    EXPECT_EQ(annonces().size(), annonces_avant);
    // The single summary belongs to the first reading; the failed one stops before writing its
    // own.
    EXPECT_EQ(p->lignes("plan : "), 1U);
}

TEST_F(LirePlan, DeuxLecturesEnsembleLaDerniereFinieGagne) {
    // Two blocking threads, so that the held reading does not hold the other one back.
    socle::Runtime::Options o;
    o.nom = "essai-plans";
    o.fils = 2;
    o.fils_bloquants = 2;
    socle::Runtime runtime(o);
    std::promise<void> liberer;
    auto libere = liberer.get_future().share();
    std::atomic<bool> tenue{false};
    // Signals that it has started, waits for the test, then does the real reading. The first plan
    // is thus finished after the second although it was asked for earlier.
    auto retenue = [&](app::Appli& appli, const fs::path& dossier,
                       std::span<const service::ProjetDuSite> projets) {
        tenue = true;
        libere.wait();
        return importation::lire_dossier(appli, dossier, projets);
    };
    auto premiere = essais_service::demarrer(
        runtime, commandes::lire_plan(p->appli, (sons / "Nuit").string(), retenue));
    // The second reading starts only once the first is known to be held, which fixes the order.
    ASSERT_TRUE(soutien::attendre_que([&] { return tenue.load(); }));
    auto seconde =
        essais_service::demarrer(runtime, commandes::lire_plan(p->appli, (sons / "Jour").string(),
                                                               importation::lire_dossier));
    ASSERT_EQ(seconde.wait_for(20s), std::future_status::ready);
    const auto jour = seconde.get();
    ASSERT_TRUE(jour);
    // The reading that finished first is the plan in progress for now, even though the other is
    // still running.
    EXPECT_EQ(plan_en_cours(), *jour);
    liberer.set_value();
    ASSERT_EQ(premiere.wait_for(20s), std::future_status::ready);
    const auto nuit = premiere.get();
    ASSERT_TRUE(nuit);
    EXPECT_EQ(Json::parse(*nuit)["racine"], (sons / "Nuit").string());
    // The older request replaces the newer plan: the order of finishing decides, not the order of
    // asking.
    EXPECT_EQ(plan_en_cours(), *nuit);
    ASSERT_EQ(annonces().size(), 2U);
    EXPECT_EQ(annonces().back().charge, *nuit);
}

// Two lots: l1 kept for p0 "Ancien", l2 to be created.
importation::PlanImport plan_a_ajuster() {
    importation::LotImport garde;
    garde.id = "l1";
    garde.titre = "Ancien";
    garde.projet = "p0";
    garde.projet_titre = "Ancien";
    garde.retenu = true;
    importation::LotImport nouveau;
    nouveau.id = "l2";
    nouveau.titre = "Nouveau";
    nouveau.a_creer = true;
    importation::PlanImport plan;
    plan.racine = "/sons";
    plan.lots = {garde, nouveau};
    return plan;
}

// The presence of "projet" decides how the rest is read. Without it, only "retenu" counts, and the
// title and "creer" are ignored. With an empty text the project is removed and "creer" says
// whether one is to be made. With an identifier the lot goes to that project, and its title is the
// one given or none.
TEST(ImportAjuster, LesArgumentsDeLaPageDeviennentLaRetouche) {
    struct Cas {
        std::string arguments;
        // The lot afterwards: projet, projet_titre, a_creer, retenu; nothing: the plan unchanged.
        std::optional<
            std::tuple<std::optional<std::string>, std::optional<std::string>, bool, bool>>
            apres;
    };
    using T = std::tuple<std::optional<std::string>, std::optional<std::string>, bool, bool>;
    // On "l1", which starts kept, an empty project with "creer" true stays kept, but with false or
    // nothing it is dropped, having nowhere to go. "l2" starts not kept, and giving it "p9" does
    // not change that. A null "retenu" counts as absent, and "l3" matches no lot.
    const std::vector<Cas> cas = {
        {R"({"lot":"l1","retenu":false})", T{"p0", "Ancien", false, false}},
        {R"({"lot":"l1","retenu":null,"projetTitre":"X","creer":true})", std::nullopt},
        {R"({"lot":"l1","projet":"","projetTitre":null,"creer":true})", T{{}, {}, true, true}},
        {R"({"lot":"l1","projet":"","projetTitre":null,"creer":false})", T{{}, {}, false, false}},
        {R"({"lot":"l1","projet":""})", T{{}, {}, false, false}},
        {R"({"lot":"l1","projet":"p7"})", T{"p7", {}, false, true}},
        {R"({"lot":"l2","projet":"p9","projetTitre":"Neuf","creer":false})",
         T{"p9", "Neuf", false, false}},
        {R"({"lot":"l3","retenu":false})", std::nullopt},
    };
    for (const auto& c : cas) {
        SCOPED_TRACE(c.arguments);
        // A new panel for each case, so that the plan starts afresh and exactly one event is
        // expected.
        Panneau p;
        p.appli.etat<importation::Importation>().plan = plan_a_ajuster();
        // No window is tested.
        EXPECT_EQ(p.site("import_ajuster", c.arguments), ok("null"));
        const auto plan = importation::plan_courant(p.appli);
        ASSERT_TRUE(plan);
        if (!c.apres) {
            EXPECT_EQ(*plan, plan_a_ajuster());
        } else {
            // Reached only by the cases that name "l1" or "l2", which stand at positions 0 and 1.
            const auto& lot = plan->lots[Json::parse(c.arguments)["lot"] == "l1" ? 0 : 1];
            EXPECT_EQ(std::tuple(lot.projet, lot.projet_titre, lot.a_creer, lot.retenu), *c.apres);
        }
        // The whole plan goes to the pages, also when no lot matched.
        const auto emis = p.evenements(importation::EVENEMENT_PLAN);
        ASSERT_EQ(emis.size(), 1U);
        EXPECT_EQ(emis[0].charge, importation::json_plan(*plan));
        EXPECT_EQ(p.panneau("import_plan"), ok(importation::json_plan(*plan)));
    }
}

TEST(ImportAjuster, SansPlanRienNEstAnnonceEtLesArgumentsSontLus) {
    Panneau p;
    EXPECT_EQ(p.panneau("import_ajuster", R"({"lot":"l1","retenu":false})"), ok("null"));
    EXPECT_TRUE(p.evenements(importation::EVENEMENT_PLAN).empty());
    EXPECT_EQ(p.panneau("import_plan"), ok("null"));
    // The arguments are checked even when there is no plan to correct, so a missing key is refused
    // instead of answered with null.
    EXPECT_EQ(p.panneau("import_ajuster", "{}"),
              refus("invalid args `lot` for command `import_ajuster`: command import_ajuster "
                    "missing required key lot"));
    EXPECT_EQ(p.panneau("import_ajuster", R"({"lot":"l1","creer":"oui"})")
                  .error()
                  .find("invalid args `creer` for command `import_ajuster`"),
              0U);
}

TEST(ImportValider, LeSiteEstRefuseEtLePanneauRecoitLeBilan) {
    Panneau p;
    // The key and the session are in place first, so that the refusal below can only concern the
    // plan.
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
    // The plan is there and could be validated, so the refusal comes from the window alone.
    EXPECT_EQ(p.site("import_valider"), refus(REFUS_SITE));
    EXPECT_EQ(p.lignes("plan validé"), 0U);
    // The same plan is accepted from the panel: the refused attempt did not use it up.
    EXPECT_EQ(p.panneau("import_valider"), ok(R"({"mis":0,"deja":0,"crees":0})"));
    EXPECT_EQ(p.lignes("plan validé : 0 mis en file"), 1U);
}

} // namespace
} // namespace velk
