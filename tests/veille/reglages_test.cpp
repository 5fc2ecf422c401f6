#include "veille/reglages.hpp"

#include <algorithm>

#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

#include "miroir/miroir.hpp"
#include "service/config.hpp"
#include "service/outils_service.hpp"
#include "soutien/executer.hpp"
#include "soutien/serveur_essai.hpp"

namespace velk::reglages {
namespace {

using essais_service::AppliService;
using nlohmann::json;

TEST(LignesReglages, SeulFalseCoupeEtLaDerniereLigneCompte) {
    const auto lignes = lire_lignes(json::parse(R"([
        {"projet": "a", "importAuto": false, "reessayerDemandeLe": "2026-01-02"},
        {"projet": "b"}, {"projet": "c", "importAuto": null}, {"projet": "d", "importAuto": 0},
        {"projet": "e", "importAuto": "false"}, {"importAuto": false}, {"projet": 7},
        "pas un objet", {"projet": "f", "importAuto": false}, {"projet": "f", "importAuto": true,
        "reessayerDemandeLe": 5}])"));
    ASSERT_EQ(lignes.size(), 6U);
    EXPECT_EQ(lignes.at("a"), (ReglagesProjet{false, "2026-01-02"}));
    for (const auto* p : {"b", "c", "d", "e", "f"}) {
        EXPECT_EQ(lignes.at(p), ReglagesProjet{}) << p;
    }
    for (const auto& autre : {json::object(), json(nullptr), json("x"), json(3)}) {
        EXPECT_TRUE(lire_lignes(autre).empty()) << autre;
    }
}

// An activity signed in against a stand-in database on 127.0.0.1.
struct Lecture : ::testing::Test {
    soutien::ServeurEssai base{soutien::AutoriteEssai::principale().emettre({"abc.localhost"}, {})};
    std::unique_ptr<AppliService> essai;

    void SetUp() override {
        oublier_reglages();
        auto options = essais_service::options_site();
        options.reglages.domaine_base = fmt::format("localhost:{}", base.port());
        essai = std::make_unique<AppliService>(options);
        essai->appli.etat<config::Cle>().paire = config::CleGardee{"abc", "cle"};
        essai->connecter(3'000);
    }
    void TearDown() override { oublier_reglages(); }

    // The rows come as the one element of the reply, which the RPC client takes out.
    void repondre(const std::string& lignes) {
        base.repondre("POST", "/rest/v1/rpc/bureau_reglages_projets", 200, "[" + lignes + "]");
    }
    std::optional<std::string> lire(const std::string& org = "org-1") {
        return soutien::executer(lire_activite(essai->appli, org));
    }
};

TEST_F(Lecture, FusionneEtNoteChaqueChangementDUnProjetConnu) {
    // Before any read, every project may go up.
    EXPECT_TRUE(import_auto("a"));
    EXPECT_FALSE(table_presente());
    EXPECT_TRUE(projets_a_reessayer().empty());

    repondre(R"([{"projet": "a", "importAuto": false}, {"projet": "b",
                 "reessayerDemandeLe": "2026-03-01"}])");
    EXPECT_EQ(lire(), std::nullopt);
    EXPECT_EQ(json::parse(base.requetes().back().corps), (json{{"p_org", "org-1"}}));
    EXPECT_FALSE(import_auto("a"));
    EXPECT_TRUE(import_auto("b"));
    EXPECT_TRUE(import_auto("inconnu"));
    EXPECT_EQ(projets_a_reessayer(), std::vector<std::string>{"b"});
    // New projects get no line.
    EXPECT_EQ(essai->journal().find("réglages"), std::string::npos);

    // "a" comes back on, "b" is turned off and loses its request; a missing project keeps its
    // entry.
    poser_import_auto("c", false);
    repondre(R"([{"projet": "a"}, {"projet": "b", "importAuto": false}])");
    EXPECT_EQ(lire(), std::nullopt);
    EXPECT_TRUE(import_auto("a"));
    EXPECT_FALSE(import_auto("b"));
    EXPECT_FALSE(import_auto("c"));
    EXPECT_TRUE(projets_a_reessayer().empty());
    const auto journal = essai->journal();
    EXPECT_NE(journal.find("réglages : importation automatique rétablie pour le projet a"),
              std::string::npos);
    EXPECT_NE(journal.find("réglages : importation automatique coupée pour le projet b"),
              std::string::npos);
}

TEST_F(Lecture, UnEchecLaisseLaTableEtSEcritUneFoisParTexte) {
    repondre(R"([{"projet": "a", "importAuto": false}])");
    ASSERT_EQ(lire(), std::nullopt);

    base.repondre("POST", "/rest/v1/rpc/bureau_reglages_projets", 503, "occupé");
    const auto echec = lire();
    ASSERT_TRUE(echec);
    EXPECT_EQ(*echec, "bureau_reglages_projets refusé (503 Service Unavailable) : occupé");
    EXPECT_FALSE(import_auto("a"));

    noter_lecture(essai->appli, "org-1", echec);
    noter_lecture(essai->appli, "org-1", echec);
    noter_lecture(essai->appli, "org-2", echec);
    noter_lecture(essai->appli, "org-1", std::nullopt);
    noter_lecture(essai->appli, "org-1", echec);
    const auto journal = essai->journal();
    const std::string ligne = "réglages : lecture impossible (" + *echec + ")";
    std::size_t nombre = 0;
    for (auto p = journal.find(ligne); p != std::string::npos; p = journal.find(ligne, p + 1)) {
        ++nombre;
    }
    EXPECT_EQ(nombre, 3U);

    // A reply that is not an array still creates the table.
    oublier_reglages();
    base.repondre("POST", "/rest/v1/rpc/bureau_reglages_projets", 200, R"([{"projet": "a"}])");
    EXPECT_EQ(lire(), std::nullopt);
    EXPECT_TRUE(table_presente());

    // Signed out: the session sentence, and nothing asked of the database.
    const auto avant = base.requetes().size();
    essai->deconnecter();
    EXPECT_EQ(lire(), std::string(miroir::SESSION_EXPIREE));
    EXPECT_EQ(base.requetes().size(), avant);
}

} // namespace
} // namespace velk::reglages
