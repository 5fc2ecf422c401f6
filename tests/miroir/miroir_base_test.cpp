/*
 * Checks the calls to the hosted database and to the site against a local HTTP server: procedures,
 * table reads in one go or by pages, the context built from a session, filters on identifiers, and
 * the creation of folders and projects. The Base fixture owns the server and a context that points
 * at it, and its helpers run one call to completion and hand back its Resultat. A test first sets
 * the answer for a route, then makes the call, then looks at both the result and the requests the
 * server recorded. That record grows for the whole test, so some tests note its length beforehand
 * or look from its end.
 */
#include "miroir/creations_distantes.hpp"
#include "miroir/rest.hpp"

#include <regex>

#include <gtest/gtest.h>

#include "service/config.hpp"
#include "service/outils_service.hpp"
#include "service/reseau.hpp"
#include "soutien/executer.hpp"
#include "soutien/serveur_essai.hpp"

namespace velk::miroir {
namespace {

using essais_service::AppliService;
using nlohmann::json;

// Differs from the bearer token "jeton-1", so a test would notice the two headers being swapped.
const std::string CLE = "cle-publique";

// A text of `n` accented letters (two bytes each).
std::string accents(std::size_t n) {
    std::string t;
    for (std::size_t i = 0; i < n; ++i) {
        t += "é";
    }
    return t;
}

// The hosted database on 127.0.0.1, with a table "lignes" of `nombre` rows that honours
// "limit" and "offset".
struct Base : ::testing::Test {
    // Must stay declared before contexte, whose initialiser asks it for its address: members are
    // built in the order of declaration.
    soutien::ServeurEssai serveur;
    ContexteRest contexte{serveur.adresse("/rest/v1"), CLE, "jeton-1", 0, serveur.adresse()};

    void table(std::size_t nombre) {
        // nombre is captured by value because the handler runs after table() has returned.
        serveur.route("GET", "/rest/v1/lignes", [nombre](const auto& q, httplib::Response& r) {
            std::smatch m;
            std::size_t debut = 0, limite = nombre;
            if (std::regex_search(q.requete, m, std::regex("offset=([0-9]+)"))) {
                debut = std::stoul(m[1]);
            }
            if (std::regex_search(q.requete, m, std::regex("limit=([0-9]+)"))) {
                limite = std::stoul(m[1]);
            }
            json lignes = json::array();
            // An offset at or past the end gives an empty list, not an error: with 1000 rows,
            // offset=1000 returns [].
            for (std::size_t i = debut; i < nombre && i < debut + limite; ++i) {
                lignes.push_back({{"id", i}});
            }
            r.set_content(lignes.dump(), "application/json");
        });
    }
    std::vector<std::string> requetes() const {
        std::vector<std::string> r;
        for (const auto& q : serveur.requetes()) {
            r.push_back(q.requete);
        }
        return r;
    }
    Resultat<json> appeler(std::string procedure = "p", json corps = json::object()) {
        return soutien::executer(rpc(contexte, std::move(procedure), std::move(corps)));
    }
    Resultat<std::vector<json>> lire(Paires paires = {}) {
        return soutien::executer(lire_table(contexte, "lignes", std::move(paires)));
    }
    Resultat<std::vector<json>> lire_tout(Paires paires = {}) {
        return soutien::executer(lire_table_entiere(contexte, "lignes", std::move(paires)));
    }
};

TEST_F(Base, UneProcedureRendSonPremierRangOuSaValeur) {
    struct Cas {
        std::string corps;
        json attendu;
    };
    // An empty list stays a list, a filled one gives its first row only, and an object comes back
    // whole. With status 200, a body that is empty or not JSON gives null and still counts as
    // success.
    const std::vector<Cas> cas = {
        {"[]", json::array()},      {R"([{"a":1},{"b":2}])", {{"a", 1}}},
        {R"({"x":1})", {{"x", 1}}}, {"", nullptr},
        {"pas du json", nullptr},
    };
    for (const auto& c : cas) {
        serveur.repondre("POST", "/rest/v1/rpc/p", 200, c.corps);
        const auto r = appeler("p", {{"p_a", 1}});
        ASSERT_TRUE(r) << c.corps << " : " << r.error();
        EXPECT_EQ(*r, c.attendu) << c.corps;
    }
    const auto q = serveur.requetes().back();
    EXPECT_EQ(q.methode, "POST");
    EXPECT_EQ(q.entete("apikey"), CLE);
    EXPECT_EQ(q.entete("Authorization"), "Bearer jeton-1");
    EXPECT_EQ(q.entete("Content-Type"), "application/json");
    EXPECT_EQ(json::parse(q.corps), (json{{"p_a", 1}}));
}

TEST_F(Base, UneProcedureRefuseeDitSonStatutEtTroisCentsCaracteres) {
    serveur.repondre("POST", "/rest/v1/rpc/p", 409, accents(500));
    // 500 letters are sent and 300 kept, which is 600 bytes: the limit counts characters.
    EXPECT_EQ(appeler().error(), "p refusé (409 Conflict) : " + accents(300));

    // A 401 is an ordinary refusal: the caller reads the status, nothing is tried again.
    serveur.repondre("POST", "/rest/v1/rpc/p", 401, R"({"message":"JWT expired"})");
    EXPECT_EQ(appeler().error(), R"(p refusé (401 Unauthorized) : {"message":"JWT expired"})");
    EXPECT_EQ(serveur.requetes().size(), 2U);

    serveur.repondre("POST", "/rest/v1/rpc/p", 599, "");
    // A status with no known phrase still gives a full message, and an empty body leaves nothing
    // after the colon.
    EXPECT_EQ(appeler().error(), "p refusé (599 <unknown status code>) : ");
}

TEST_F(Base, UnSiteMuetNeChangePasLEtatDuReseau) {
    AppliService essai;
    serveur.couper("POST", "/rest/v1/rpc/p");
    serveur.couper("GET", "/rest/v1/lignes");
    const auto r = appeler();
    ASSERT_FALSE(r);
    // Only the start is compared, since the rest depends on how the connection failed.
    EXPECT_TRUE(r.error().starts_with("Le site n'a pas répondu : ")) << r.error();
    EXPECT_TRUE(lire().error().starts_with("Le site n'a pas répondu : "));
    // A site that drops the connection must not be taken for a lost network, so the app still
    // counts as online.
    EXPECT_TRUE(reseau::en_ligne(essai.appli));
}

TEST_F(Base, UneTableLueEncodeSesPairesDansLOrdre) {
    table(2);
    const auto r =
        lire({{"select", "id,name"}, {"id", "in.(a,b)"}, {"title", "ilike.*deux mots*"}});
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(r->size(), 2U);
    // Values are form-encoded: commas and parentheses are escaped, a space becomes "+", and "*"
    // stays as it is. The pairs keep the order in which they were given.
    EXPECT_EQ(requetes(), (std::vector<std::string>{
                              "select=id%2Cname&id=in.%28a%2Cb%29&title=ilike.*deux+mots*"}));
    EXPECT_EQ(serveur.requetes()[0].entete("apikey"), CLE);
    EXPECT_EQ(serveur.requetes()[0].entete("Authorization"), "Bearer jeton-1");
    EXPECT_TRUE(serveur.requetes()[0].corps.empty());
}

TEST_F(Base, UneTableRefuseeOuQuiNestPasUneListeEchoue) {
    serveur.repondre("GET", "/rest/v1/lignes", 500, accents(400));
    EXPECT_EQ(lire().error(), "lignes (500 Internal Server Error) : " + accents(300));

    // The JSON reader's own word, nothing added.
    for (const std::string corps : {R"({"message":"x"})", "pas du json"}) {
        serveur.repondre("GET", "/rest/v1/lignes", 200, corps);
        const auto r = lire();
        // Unlike a procedure, a table read fails on a body that is not a list. Returning no rows
        // would make a bad answer look like an empty table.
        ASSERT_FALSE(r) << corps;
        EXPECT_FALSE(r.error().empty());
        EXPECT_EQ(r.error().find("lignes"), std::string::npos) << r.error();
    }
}

TEST_F(Base, UneTableEntiereSeLitParPagesDeMille) {
    struct Cas {
        std::size_t lignes;
        std::vector<std::string> offsets;
    };
    // A page of fewer than 1000 rows ends the read, and a full one calls for another. So 0 rows
    // take one request, 1000 take a second that comes back empty, and 2500 take three, the last
    // with 500 rows.
    for (const auto& c :
         {Cas{0, {"0"}}, Cas{1000, {"0", "1000"}}, Cas{2500, {"0", "1000", "2000"}}}) {
        table(c.lignes);
        // The server's record is not cleared between cases, so this count marks where the requests
        // of this one begin.
        const auto avant = serveur.requetes().size();
        const auto r = lire_tout({{"org_id", "eq.x"}});
        ASSERT_TRUE(r) << r.error();
        ASSERT_EQ(r->size(), c.lignes);
        // The ids must follow on without a gap or a repeat, including across the page boundaries.
        for (std::size_t i = 0; i < c.lignes; ++i) {
            ASSERT_EQ((*r)[i]["id"], i);
        }
        const auto q = requetes();
        std::vector<std::string> faites(q.begin() + static_cast<std::ptrdiff_t>(avant), q.end());
        std::vector<std::string> attendues;
        for (const auto& o : c.offsets) {
            // The fixed order matters: without it the database may return rows in a different
            // order for each page, and offsets could then skip or repeat some.
            attendues.push_back("org_id=eq.x&order=id&limit=1000&offset=" + o);
        }
        EXPECT_EQ(faites, attendues) << c.lignes;
    }
}

TEST_F(Base, UnePageRateeFaitEchouerTouteLaLecture) {
    serveur.route("GET", "/rest/v1/lignes", [](const auto& q, httplib::Response& r) {
        // The first page is full, so a second is requested, and that one fails. The 1000 rows
        // already read are not returned, so a caller cannot take a partial list for the whole
        // table.
        if (q.requete.ends_with("offset=1000")) {
            r.status = 503;
            r.set_content("occupé", "text/plain");
            return;
        }
        json lignes = json::array();
        for (int i = 0; i < 1000; ++i) {
            lignes.push_back({{"id", i}});
        }
        r.set_content(lignes.dump(), "application/json");
    });
    EXPECT_EQ(lire_tout().error(), "lignes (503 Service Unavailable) : occupé");
    EXPECT_EQ(serveur.requetes().size(), 2U);
}

TEST_F(Base, UnServiceQuiIgnoreLeDecalageNeFaitPasLireSansFin) {
    // The query is ignored, so every page is full and the short page that normally ends the read
    // never comes. The reader has to notice that the rows repeat.
    serveur.route("GET", "/rest/v1/lignes", [](const auto&, httplib::Response& r) {
        json lignes = json::array();
        for (int i = 0; i < 1000; ++i) {
            lignes.push_back({{"id", i}});
        }
        r.set_content(lignes.dump(), "application/json");
    });
    EXPECT_EQ(lire_tout().error(), "lignes : le service renvoie une page déjà lue");
    EXPECT_EQ(serveur.requetes().size(), 2U);
}

TEST(ContexteRestSession, VientDeLaSessionEtDeLaCle) {
    // The certificate names abc.localhost because the context builds an https address from the
    // key's "abc" and the configured base domain, port included.
    soutien::ServeurEssai base(soutien::AutoriteEssai::principale().emettre({"abc.localhost"}, {}));
    auto options = essais_service::options_site();
    options.reglages.domaine_base = fmt::format("localhost:{}", base.port());
    AppliService essai(options);

    // Signed out: nothing is asked of anyone.
    EXPECT_EQ(soutien::executer(contexte_rest(essai.appli)).error(), SESSION_EXPIREE);
    EXPECT_TRUE(base.requetes().empty());

    // The key and the session are both put in place before the second call, which draws the
    // context from them.
    essai.appli.etat<config::Cle>().paire = config::CleGardee{"abc", CLE};
    essai.connecter(3'000);
    const auto c = soutien::executer(contexte_rest(essai.appli));
    ASSERT_TRUE(c) << c.error();
    EXPECT_EQ(c->base, fmt::format("https://abc.localhost:{}/rest/v1", base.port()));
    EXPECT_EQ(c->cle, CLE);
    EXPECT_EQ(c->site, "https://velk.test");
    // The expiry is an absolute time in seconds. The margin of 5 covers the time that passes
    // between signing in and this comparison.
    EXPECT_NEAR(static_cast<double>(c->expire),
                static_cast<double>(essais_service::secondes_mur() + 3'000), 5.0);

    base.repondre("POST", "/rest/v1/rpc/p", 200, R"({"ok":true})");
    EXPECT_EQ(soutien::executer(rpc(*c, "p", json::object())), (json{{"ok", true}}));
    // The token comes from the session and not from the test, so the expected header is built from
    // the context.
    EXPECT_EQ(base.requetes().at(0).entete("Authorization"), "Bearer " + c->jeton);
}

TEST(Identifiants, SeulUnUuidEntreDansUnFiltre) {
    const std::string id = "0f8e2c1a-3b4d-4e5f-8a9b-0c1d2e3f4a5b";
    EXPECT_EQ(filtre_egal(id), "eq." + id);
    // After the empty and plain texts come near misses: one character too many, one too few, an
    // underscore for a hyphen, and a "g", which is not a hex digit.
    for (const std::string& mauvais :
         std::vector<std::string>{"", "p-1", id + ")", "0f8e2c1a-3b4d-4e5f-8a9b-0c1d2e3f4a5",
                                  "0f8e2c1a_3b4d-4e5f-8a9b-0c1d2e3f4a5b",
                                  "0f8e2c1a-3b4d-4e5f-8a9b-0c1d2e3f4a5g", "a,b"}) {
        EXPECT_FALSE(est_identifiant(mauvais)) << mauvais;
        EXPECT_EQ(filtre_egal(mauvais).error(), "identifiant refusé : « " + mauvais + " »");
    }
    const std::string autre = "AAAAAAAA-BBBB-4CCC-8DDD-EEEEEEEEEEEE";
    // Capital hex digits are accepted and sent with their case unchanged.
    EXPECT_EQ(filtre_parmi({id, autre}), "in.(" + id + "," + autre + ")");
    // One bad value refuses the whole list. Put in as it is, this one would close the parenthesis
    // and add a condition of its own.
    EXPECT_FALSE(filtre_parmi({id, "x),id.neq.(y"}));
}

// --- Creations ---

TEST_F(Base, UnDossierEnDoubleEstRedemandeUneSeuleFois) {
    const auto creer = [this](std::optional<std::string> parent = std::nullopt) {
        return soutien::executer(creer_dossier_distant(contexte, "p1", "Kicks", std::move(parent)));
    };
    int appels = 0;
    // The scripted answers, used in order. The route captures both variables by reference, so each
    // block below only resets appels and replaces the list.
    std::vector<std::pair<int, std::string>> reponses;
    serveur.route("POST", "/rest/v1/rpc/creer_dossier_fichiers",
                  [&](const auto&, httplib::Response& r) {
                      const auto& [statut, corps] = reponses.at(static_cast<std::size_t>(appels++));
                      r.status = statut;
                      r.set_content(corps, "application/json");
                  });
    // 23505 is PostgreSQL's code for a unique violation.
    const std::string DOUBLE = R"({"code":"23505","message":"duplicate key"})";

    // The other creation won: the second call gives its folder.
    reponses = {{409, DOUBLE}, {200, R"([{"id":"d-2"}])"}};
    EXPECT_EQ(creer(), "d-2");
    EXPECT_EQ(appels, 2);

    appels = 0;
    // A second duplicate ends the attempt with its own error. The third answer is there so that an
    // unwanted extra call would succeed and show up as "jamais".
    reponses = {{409, DOUBLE}, {409, DOUBLE}, {200, R"({"id":"jamais"})"}};
    EXPECT_EQ(creer().error(), "creer_dossier_fichiers refusé (409 Conflict) : " + DOUBLE);
    EXPECT_EQ(appels, 2);

    appels = 0;
    reponses = {{401, "expiré"}, {200, R"({"id":"jamais"})"}};
    EXPECT_EQ(creer().error(), "creer_dossier_fichiers refusé (401 Unauthorized) : expiré");
    EXPECT_EQ(appels, 1);

    appels = 0;
    // A numeric identifier is refused, not turned into the text "7".
    reponses = {{200, R"([{"id":7}])"}};
    EXPECT_EQ(creer().error(), "pas d'identifiant de dossier");

    appels = 0;
    reponses = {{200, R"({"id":"d-3"})"}, {200, R"({"id":"d-4"})"}};
    EXPECT_EQ(creer(), "d-3");
    EXPECT_EQ(creer("d-3"), "d-4");
    const auto q = serveur.requetes();
    // The last two requests are the calls without and with a parent. A missing parent is sent as
    // an explicit null, not left out of the body.
    const auto haut = json::parse(q[q.size() - 2].corps);
    EXPECT_EQ(haut, (json{{"p_project", "p1"}, {"p_nom", "Kicks"}, {"p_parent", nullptr}}));
    EXPECT_EQ(json::parse(q.back().corps)["p_parent"], "d-3");
}

TEST_F(Base, UnProjetCreeRendSonIdentifiantSaufSIlExistait) {
    const std::string EXISTE =
        "« Démo » existe déjà sur VELK : relie ce dossier au projet, ou renomme-le pour en faire "
        "un autre.";
    struct Cas {
        int statut;
        std::string corps;
        Resultat<std::string> attendu;
    };
    // "existant" counts only as the boolean true, so the string "true" still passes for a new
    // project. A missing identifier is reported ahead of it, as the row with only "existant"
    // shows. When a refusal's body is not JSON, the message ends in null instead of quoting the
    // page.
    const std::vector<Cas> cas = {
        {201, R"({"id":"x","existant":false})", "x"},
        {200, R"({"id":"x"})", "x"},
        {200, R"({"id":"x","existant":"true"})", "x"},
        {200, R"({"id":"x","existant":true})", Echec(EXISTE)},
        {200, R"({"existant":true})", Echec("le site n'a pas rendu d'identifiant")},
        {200, R"({"id":3})", Echec("le site n'a pas rendu d'identifiant")},
        {403, "<html>non</html>",
         Echec("création du projet « Démo » refusée (403 Forbidden) : null")},
        {400, R"({"erreur":"titre vide"})",
         Echec(
             R"(création du projet « Démo » refusée (400 Bad Request) : {"erreur":"titre vide"})")},
    };
    for (const auto& c : cas) {
        serveur.repondre("POST", "/api/projet", c.statut, c.corps);
        EXPECT_EQ(soutien::executer(creer_projet_distant(contexte, "Démo", "org-1")), c.attendu)
            << c.corps;
    }
    const auto q = serveur.requetes().back();
    EXPECT_EQ(q.entete("Authorization"), "Bearer jeton-1");
    // This call goes to the site's own route, not to the database, so it carries the token but no
    // apikey.
    EXPECT_FALSE(q.entetes.count("apikey"));
    EXPECT_EQ(json::parse(q.corps), (json{{"titre", "Démo"}, {"orgId", "org-1"}}));
}

TEST(Textes, CoupeAuxCaracteresEtEncodeLeFormulaire) {
    // The four characters kept take 1, 2, 3 and 4 bytes, so a cut that counted bytes would fall
    // elsewhere.
    EXPECT_EQ(premiers_caracteres("aé€😀b", 4), "aé€😀");
    EXPECT_EQ(premiers_caracteres("abc", 5), "abc");
    // This is form encoding, not the usual URL path encoding: the space becomes "+" and "~" is
    // escaped, while "*" is left alone.
    EXPECT_EQ(encoder_formulaire("a b*-._~é/"), "a+b*-._%7E%C3%A9%2F");
    // With no pairs the address gets no trailing question mark.
    EXPECT_EQ(avec_requete("https://h/t", {}), "https://h/t");
    EXPECT_EQ(statut_lisible(404), "404 Not Found");
}

} // namespace
} // namespace velk::miroir
