/*
 * Checks the per-project settings read from the database, from the parsing of a reply up to the
 * loop that repeats the read. lire_lignes turns a reply into a table, lire_activite asks for the
 * rows and merges them into the current table, and noter_lecture puts failures in the journal. The
 * loop chains these and hands the projects with a pending request to the catch-up. The current
 * table belongs to the process, not to an activity, so the fixtures must clear it around each
 * test.
 */
#include "veille/reglages.hpp"

#include <algorithm>
#include <mutex>

#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

#include "miroir/etat_miroir.hpp"
#include "miroir/marques.hpp"
#include "miroir/rest.hpp"
#include "service/config.hpp"
#include "service/outils_service.hpp"
#include "socle/horloge.hpp"
#include "socle/runtime.hpp"
#include "soutien/attendre.hpp"
#include "soutien/executer.hpp"
#include "soutien/serveur_essai.hpp"
#include "soutien/textes_essai.hpp"

namespace velk::reglages {
namespace {

using essais_service::AppliService;
using nlohmann::json;
using Table = std::unordered_map<std::string, ReglagesProjet>;
using namespace std::chrono_literals;
namespace asio = boost::asio;

TEST(LignesReglages, SeulFalseCoupeEtLaDerniereLigneCompte) {
    const auto lignes = lire_lignes(json::parse(R"([
        {"projet": "a", "importAuto": false, "reessayerDemandeLe": "2026-01-02"},
        {"projet": "b"}, {"projet": "c", "importAuto": null}, {"projet": "d", "importAuto": 0},
        {"projet": "e", "importAuto": "false"}, {"importAuto": false}, {"projet": 7},
        "pas un objet", {"projet": "f", "importAuto": false}, {"projet": "f", "importAuto": true,
        "reessayerDemandeLe": 5}])"));
    // Six projects remain from "a" to "f". The row without a project, the one whose project is the
    // number 7 and the plain string are dropped without spoiling the others.
    ASSERT_EQ(lignes.size(), 6U);
    EXPECT_EQ(lignes.at("a"), (ReglagesProjet{false, "2026-01-02"}));
    // All of these equal the default, import on and no request. Null, 0 and the text "false" don't
    // turn it off. For "f" the second row replaces the first, and its request date, being a
    // number, is ignored.
    for (const auto* p : {"b", "c", "d", "e", "f"}) {
        EXPECT_EQ(lignes.at(p), ReglagesProjet{}) << p;
    }
    for (const auto& autre : {json::object(), json(nullptr), json("x"), json(3)}) {
        EXPECT_TRUE(lire_lignes(autre).empty()) << autre;
    }
}

// The reply is read whole: rows wrapped as its one element, or the rows themselves.
TEST(LignesReglages, LesFormesDeLaReponse) {
    const json a{{"projet", "a"}, {"importAuto", false}};
    const json b{{"projet", "b"}, {"reessayerDemandeLe", "2026-05-01"}};
    const Table deux{{"a", {false, std::nullopt}}, {"b", {true, "2026-05-01"}}};
    // The wrapping is recognised by its content: a single element that is an array holds the rows,
    // while a single object is itself a row. A bare object or the string "[]" is no list, so it
    // gives an empty table.
    for (const auto& [reponse, attendu] : std::vector<std::pair<json, Table>>{
             {json::array({json::array({a, b})}), deux},
             {json::array({a, b}), deux},
             {json::array({a}), Table{{"a", {false, std::nullopt}}}},
             {json::array(), {}},
             {json::array({json::array()}), {}},
             {json::object({{"projet", "a"}, {"importAuto", false}}), {}},
             {json(nullptr), {}},
             {json("[]"), {}},
         }) {
        EXPECT_EQ(lire_lignes(reponse), attendu) << reponse;
    }
}

// An activity signed in against a stand-in database on 127.0.0.1.
struct Lecture : ::testing::Test {
    soutien::ServeurEssai base{soutien::AutoriteEssai::principale().emettre({"abc.localhost"}, {})};
    std::unique_ptr<AppliService> essai;

    void SetUp() override {
        // Cleared here as well as in TearDown: the table would otherwise carry settings over from
        // one test to another.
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
    // Gives nothing on success, or the sentence that describes the failure.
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
    // "b" is listed because its row has a request date; a project with none is left out.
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
    // An entry present in the reply is replaced whole, so a request date that is no longer sent
    // disappears.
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
    // After a failure the last known settings still hold. Falling back to the default would turn
    // the import of "a" on again.
    EXPECT_FALSE(import_auto("a"));

    // Five calls give three lines. The first is written, the second repeats it and stays silent,
    // and the third is new for org-2. The success writes nothing but resets org-1, so the fifth
    // call is written again.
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
    // The client takes out the one element, here an object and not a list of rows. The table is
    // thus empty, but it counts as present.
    base.repondre("POST", "/rest/v1/rpc/bureau_reglages_projets", 200, R"([{"projet": "a"}])");
    EXPECT_EQ(lire(), std::nullopt);
    EXPECT_TRUE(table_presente());

    // Signed out: the session sentence, and nothing asked of the database.
    const auto avant = base.requetes().size();
    essai->deconnecter();
    EXPECT_EQ(lire(), std::string(miroir::SESSION_EXPIREE));
    EXPECT_EQ(base.requetes().size(), avant);
}

// An ordinary reply of several rows, not wrapped, keeps every row.
TEST_F(Lecture, UneReponseDePlusieursLignesLesGardeToutes) {
    base.repondre("POST", "/rest/v1/rpc/bureau_reglages_projets", 200,
                  R"([{"projet": "a", "importAuto": false}, {"projet": "b", "importAuto": false,
                      "reessayerDemandeLe": "2026-04-01"}])");
    // With two elements there is nothing to unwrap. Both projects are off, the opposite of the
    // default, so a lost row would show at once.
    EXPECT_EQ(lire(), std::nullopt);
    EXPECT_FALSE(import_auto("a"));
    EXPECT_FALSE(import_auto("b"));
    EXPECT_EQ(projets_a_reessayer(), std::vector<std::string>{"b"});
}

// The settings loop on hand-moved time, its catch-up replaced by a recording double.
struct Boucle : Lecture {
    socle::horloge::Manuelle manuelle;
    std::unique_ptr<socle::Runtime> runtime;
    // Guards appels, which the loop fills on the runtime's side while the test reads it.
    std::mutex verrou;
    std::vector<std::optional<std::vector<std::string>>> appels;

    void SetUp() override {
        Lecture::SetUp();
        // Only records which projects were asked for, so that the tests count catch-ups without
        // running one.
        remplacer_rattrapage_pour_essai(
            [this](app::Appli&, std::optional<std::vector<std::string>> projets)
                -> asio::awaitable<std::uint64_t> {
                const std::scoped_lock v(verrou);
                appels.push_back(std::move(projets));
                co_return 0;
            });
    }
    void TearDown() override {
        // The runtime goes first: its loop refers to the activity, and the double refers to this
        // fixture. The flag is global and must not stay set for the next test.
        runtime.reset();
        remplacer_rattrapage_pour_essai({});
        miroir::miroir_en_cours.store(false);
        Lecture::TearDown();
    }
    // Saves a mirror state for the organisation; without one the loop has nothing to ask for.
    void suivre(const std::string& org) {
        miroir::EtatMiroir etat;
        etat.org = org;
        etat.racine = "/tmp/racine-" + org;
        miroir::enregistrer_etat(essai->appli, etat);
    }
    void demarrer() {
        runtime = std::make_unique<socle::Runtime>(essais_service::options_runtime());
        (void)essais_service::demarrer(*runtime, boucle(essai->appli));
    }
    std::size_t lectures() const {
        return static_cast<std::size_t>(std::ranges::count_if(base.requetes(), [](const auto& r) {
            return r.chemin == "/rest/v1/rpc/bureau_reglages_projets";
        }));
    }
    // The loop has made its n-th read and sleeps again.
    bool cycle(std::size_t n) {
        // Both conditions matter. Once the request has arrived, the loop may still be handling the
        // reply, and moving the clock before it sleeps again would put its next wake-up later than
        // the test expects.
        return soutien::attendre_que([&] { return lectures() == n && manuelle.dormeurs() == 1; });
    }
    std::size_t nombre_appels() {
        const std::scoped_lock v(verrou);
        return appels.size();
    }
};

TEST_F(Boucle, DixSecondesSansTableCentVingtEnsuiteEtLesReessaisHorsDuMiroir) {
    suivre("org-1");
    base.repondre("POST", "/rest/v1/rpc/bureau_reglages_projets", 503, "occupé");
    demarrer();
    ASSERT_TRUE(cycle(1));
    // 9 s then 1 s: the delay without a table is shown to be exactly 10 s, neither less nor more.
    manuelle.avancer(9s);
    ASSERT_TRUE(cycle(1));
    manuelle.avancer(1s);
    ASSERT_TRUE(cycle(2));
    EXPECT_FALSE(table_presente());
    // Two reads have failed with the same text, and the journal holds it once.
    EXPECT_EQ(soutien::occurrences(essai->journal(), "réglages : lecture impossible"), 1U);

    // The first read that succeeds: 120 s between cycles from then on, and the retry asked for
    // one project gives one catch-up restricted to it.
    base.repondre("POST", "/rest/v1/rpc/bureau_reglages_projets", 200,
                  R"([[{"projet": "p1", "reessayerDemandeLe": "2026-06-01"}, {"projet": "p2"}]])");
    manuelle.avancer(10s);
    ASSERT_TRUE(cycle(3));
    EXPECT_TRUE(table_presente());
    ASSERT_EQ(nombre_appels(), 1U);
    // "p2" came without a request date, so it isn't in the list.
    EXPECT_EQ(appels[0], std::optional(std::vector<std::string>{"p1"}));
    EXPECT_EQ(
        soutien::occurrences(essai->journal(), "réglages : « Réessayer » demandé pour 1 projet(s)"),
        1U);
    // Same method for the long delay: nothing at 119 s, and the fourth read at 120 s.
    manuelle.avancer(119s);
    ASSERT_TRUE(cycle(3));

    // While the mirror loop runs, the request waits for the next cycle.
    miroir::miroir_en_cours.store(true);
    // The settings are still read during the mirror's run; only the catch-up is held back.
    manuelle.avancer(1s);
    ASSERT_TRUE(cycle(4));
    EXPECT_EQ(nombre_appels(), 1U);
    miroir::miroir_en_cours.store(false);
    manuelle.avancer(120s);
    ASSERT_TRUE(cycle(5));
    // The reply still carries the same request date that led to the first catch-up, and it leads
    // to another one: a request stays active as long as its row shows it.
    EXPECT_EQ(nombre_appels(), 2U);
}

TEST_F(Boucle, SansEtatDuMiroirRienNEstLu) {
    demarrer();
    // Three wake-ups 10 s apart: the loop keeps turning without a mirror state. Waiting for the
    // sleeper before each move makes sure that every advance reaches it.
    for (int i = 0; i < 3; ++i) {
        ASSERT_TRUE(manuelle.attendre_dormeurs(1));
        manuelle.avancer(10s);
    }
    ASSERT_TRUE(manuelle.attendre_dormeurs(1));
    // No read at all, so no table is created and the short delay stays in force.
    EXPECT_EQ(lectures(), 0U);
    EXPECT_FALSE(table_presente());
    EXPECT_EQ(nombre_appels(), 0U);
}

} // namespace
} // namespace velk::reglages
