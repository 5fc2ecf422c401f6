// The panel's automatic-import switches: the table read from the service and one switch set,
// with the catch-up that follows replaced by a recording double.

#include <mutex>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "miroir/etat_miroir.hpp"
#include "panneau_essai.hpp"
#include "service/config.hpp"
#include "soutien/attendre.hpp"
#include "soutien/serveur_essai.hpp"
#include "soutien/textes_essai.hpp"
#include "veille/reglages.hpp"

namespace velk {
namespace {

using namespace essais_commandes;
using nlohmann::json;
namespace asio = boost::asio;

constexpr std::string_view REGLER = "/rest/v1/rpc/regler_import_auto";
constexpr std::string_view LIRE = "/rest/v1/rpc/bureau_reglages_projets";

struct Reglages : ::testing::Test {
    soutien::ServeurEssai base{soutien::AutoriteEssai::principale().emettre({"abc.localhost"}, {})};
    std::unique_ptr<Panneau> p;
    std::mutex verrou;
    std::vector<std::optional<std::vector<std::string>>> rattrapages;

    void SetUp() override {
        // The table is shared by the whole process and not held by the application, so it is
        // cleared before and after a test to keep one from seeing the switches of another.
        reglages::oublier_reglages();
        reglages::remplacer_rattrapage_pour_essai(
            [this](app::Appli&, std::optional<std::vector<std::string>> projets)
                -> asio::awaitable<std::uint64_t> {
                // The double runs on a runtime thread while the test reads the list. The lock is
                // not held across a suspension, as nothing is awaited here.
                const std::scoped_lock v(verrou);
                rattrapages.push_back(std::move(projets));
                co_return 0;
            });
        auto o = essais_service::options_site();
        o.reglages.domaine_base = fmt::format("localhost:{}", base.port());
        p = std::make_unique<Panneau>(std::move(o));
        p->appli.etat<config::Cle>().paire = config::CleGardee{"abc", "cle"};
        p->connecter(3'000);
        // The default answer accepts a switch; a test that needs a refusal replaces it for the
        // same route.
        base.repondre("POST", std::string(REGLER), 204);
    }
    void TearDown() override {
        // The application and its runtime stop first: a catch-up still running uses the fixture
        // through the captured this, so the double can be removed only afterwards.
        p.reset();
        reglages::remplacer_rattrapage_pour_essai({});
        reglages::oublier_reglages();
    }
    std::size_t appels(std::string_view chemin) const {
        return static_cast<std::size_t>(std::ranges::count_if(
            base.requetes(), [chemin](const auto& r) { return r.chemin == chemin; }));
    }
    std::size_t nombre_rattrapages() {
        const std::scoped_lock v(verrou);
        return rattrapages.size();
    }
    // Doubled braces are literal ones for fmt: regler(false) gives {"projet": "p1", "oui": false}.
    std::string regler(bool oui) { return fmt::format(R"({{"projet": "p1", "oui": {}}})", oui); }
};

TEST_F(Reglages, LeSiteEstRefuseSansRienEnvoyer) {
    EXPECT_EQ(p->site("regler_import", regler(false)), refus(REFUS_SITE));
    EXPECT_EQ(p->site("reglages_import"), refus(REFUS_SITE));
    EXPECT_TRUE(base.requetes().empty());
    // With no table, a project counts as imported automatically.
    EXPECT_TRUE(reglages::import_auto("p1"));
}

TEST_F(Reglages, UnRefusDuServiceEstLaReponseEtRienNeChangeIci) {
    base.repondre("POST", std::string(REGLER), 403, R"({"message": "interdit"})");
    EXPECT_EQ(p->panneau("regler_import", regler(false)),
              refus(R"(regler_import_auto refusé (403 Forbidden) : {"message": "interdit"})"));
    // The local table is set after the service accepts, so a refusal doesn't even create it.
    EXPECT_FALSE(reglages::table_presente());
    EXPECT_EQ(p->lignes("réglages"), 0U);
    // Missing arguments never reach the service.
    EXPECT_FALSE(p->panneau("regler_import", R"({"projet": "p1"})"));
    // Still the one refused call from above: the call without "oui" failed before any request.
    EXPECT_EQ(appels(REGLER), 1U);
}

TEST_F(Reglages, CouperNeRattrapeRienRetablirRattrapeAChaqueFois) {
    // Already off: the line is written all the same, and nothing starts.
    reglages::poser_import_auto("p1", false);
    EXPECT_EQ(p->panneau("regler_import", regler(false)), ok("null"));
    // The command's arguments are renamed for the service, from projet and oui to p_projet and
    // p_oui.
    EXPECT_EQ(json::parse(base.requetes().back().corps),
              (json{{"p_projet", "p1"}, {"p_oui", false}}));
    EXPECT_EQ(p->lignes("réglages : importation automatique coupée pour le projet p1 (depuis le "
                        "bureau)"),
              1U);
    EXPECT_FALSE(reglages::import_auto("p1"));

    // The second call changes nothing in the table, yet it must start a catch-up of its own.
    for (int i = 0; i < 2; ++i) {
        EXPECT_EQ(p->panneau("regler_import", regler(true)), ok("null"));
    }
    EXPECT_TRUE(reglages::import_auto("p1"));
    EXPECT_EQ(p->lignes("réglages : importation automatique rétablie pour le projet p1 (depuis "
                        "le bureau)"),
              2U);
    // The command may answer before its catch-up has run, so the count is polled instead of read
    // at once.
    ASSERT_TRUE(soutien::attendre_que([&] { return nombre_rattrapages() == 2U; }));
    const std::scoped_lock v(verrou);
    // No list of projects is passed, not even one holding p1.
    EXPECT_EQ(rattrapages[0], std::nullopt);
    EXPECT_EQ(rattrapages[1], std::nullopt);
}

TEST_F(Reglages, LaTableTelleQuElleEstMemeQuandLaLectureEchoue) {
    // No mirrored activity and no table: {}.
    EXPECT_EQ(p->panneau("reglages_import"), ok("{}"));
    // Without a mirror state there is no organisation to ask about, so the service isn't called.
    EXPECT_EQ(appels(LIRE), 0U);

    miroir::EtatMiroir etat;
    etat.org = "org-1";
    etat.racine = "/tmp/racine";
    miroir::enregistrer_etat(p->appli, etat);
    base.repondre("POST", std::string(LIRE), 200,
                  R"([{"projet": "a", "importAuto": false}, {"projet": "b"}])");
    // A row without "importAuto" counts as on, which is why b is true.
    EXPECT_EQ(p->panneau("reglages_import"), ok(R"({"a":false,"b":true})"));
    EXPECT_EQ(json::parse(base.requetes().back().corps), (json{{"p_org", "org-1"}}));

    // A failed read is no failure of the command: the table as it stands.
    base.repondre("POST", std::string(LIRE), 500, "panne");
    // The 500 leaves the table from the previous read in place, and the failure shows in the
    // journal alone.
    EXPECT_EQ(p->panneau("reglages_import"), ok(R"({"a":false,"b":true})"));
    EXPECT_EQ(p->lignes("réglages : lecture impossible (bureau_reglages_projets refusé (500 "
                        "Internal Server Error) : panne)"),
              1U);
}

} // namespace
} // namespace velk
