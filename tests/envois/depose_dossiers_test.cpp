// The folder path of an activity on a fake hosted database: each level read, reused by its name
// key or created, in studio or plain mode, and the odd replies of a creation.

#include "envois/depose.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "etat/json.hpp"
#include "miroir/rest.hpp"
#include "soutien/executer.hpp"
#include "soutien/serveur_essai.hpp"

#include <map>
#include <mutex>

namespace velk {
namespace {

using Json = nlohmann::json;

const std::string ORG = "0d5c7a52-0d1b-4c6e-9a53-5a3e7f6f2c01";

// Pads n with zeros to twelve digits so that the text keeps the shape of an identifier: 101 ends
// in "000000000101". The tests give existing rows small numbers; created rows start at 100, so the
// two ranges stay apart.
std::string identifiant(int n) {
    return fmt::format("00000000-0000-4000-8000-{:012}", n);
}

// The folders of the service, read by level; a creation answers `reponse` when a test sets
// it, else the new row.
struct Dossiers : ::testing::Test {
    soutien::ServeurEssai serveur;
    miroir::ContexteRest contexte{serveur.adresse("/rest/v1"), "cle", "jeton", 0,
                                  serveur.adresse()};
    // Guards `lignes` and `reponse`, which the route handlers use while answering and the test
    // body fills between calls.
    std::mutex verrou;
    std::vector<Json> lignes; // each with "id", "name", and the filters' own "parent" and "org"
    std::optional<std::string> reponse;

    Dossiers() {
        serveur.route(
            "GET", "/rest/v1/project_folders",
            [this](const soutien::RequeteRecue& q, httplib::Response& r) {
                std::lock_guard v(verrou);
                Json rangs = Json::array();
                for (const auto& l : lignes) {
                    // A row matches when the query ends with its two filters, compared as text.
                    // The parent must therefore come before the organisation and both must close
                    // the query; another order would find no row and lead to a creation.
                    if (q.requete.ends_with("parent_id=" + l["parent"].get<std::string>() +
                                            "&org_id=" + l["org"].get<std::string>())) {
                        rangs.push_back({{"id", l["id"]}, {"name", l["name"]}});
                    }
                }
                r.set_content(rangs.dump(), "application/json");
            });
        for (const std::string rpc : {"creer_dossier_activite", "create_folder"}) {
            serveur.route(
                "POST", "/rest/v1/rpc/" + rpc,
                [this, rpc](const soutien::RequeteRecue& q, httplib::Response& r) {
                    std::lock_guard v(verrou);
                    const auto corps = Json::parse(q.corps);
                    // The number is 100 plus the rows already there, counted before the new one is
                    // added: with one existing row the first creation is 101 and the next 102.
                    const std::string id = identifiant(100 + static_cast<int>(lignes.size()));
                    const Json parent = corps["p_parent"];
                    // The row is kept even when `reponse` replaces the answer, so a later read
                    // finds it. A folder made by create_folder gets "is.null" as organisation,
                    // which keeps plain folders and studio folders out of each other's reads.
                    lignes.push_back(
                        {{"id", id},
                         {"name", corps["p_name"]},
                         {"parent",
                          parent.is_null() ? "is.null" : "eq." + parent.get<std::string>()},
                         {"org", rpc == "create_folder"
                                     ? "is.null"
                                     : "eq." + corps["p_org"].get<std::string>()}});
                    r.set_content(reponse.value_or(Json{{"id", id}}.dump()), "application/json");
                });
        }
    }
    // `parent` and `org` are given in filter form ("is.null" or "eq.<id>"), since the read handler
    // compares them with the query as they stand.
    void exister(int id, std::string nom, std::string parent, std::string org = "eq." + ORG) {
        std::lock_guard v(verrou);
        lignes.push_back(
            {{"id", identifiant(id)}, {"name", nom}, {"parent", parent}, {"org", org}});
    }
    Resultat<std::optional<std::string>> creer(std::vector<std::string> chemin, bool studio = true,
                                               std::string org = ORG) {
        return soutien::executer(
            depose::creer_dossier_activite(contexte, std::move(org), std::move(chemin), studio));
    }
    // "GET parent_id=…" and "POST name {body}", in order.
    std::vector<std::string> appels() const {
        std::vector<std::string> v;
        for (const auto& q : serveur.requetes()) {
            if (q.methode == "GET") {
                v.push_back("GET " + q.requete);
            } else {
                // Parsing the body and writing it again puts its keys in alphabetical order, so
                // the expected texts do not depend on the order in which they were sent.
                v.push_back("POST " + q.chemin.substr(q.chemin.rfind('/') + 1) + " " +
                            Json::parse(q.corps).dump());
            }
        }
        return v;
    }
};

const std::string LECTURE = "GET select=id%2Cname&deleted_at=is.null&parent_id=";

// An empty path is a success without a value, not an error.
TEST_F(Dossiers, UnCheminVideNAppelleRien) {
    const auto r = creer({});
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(*r, std::nullopt);
    EXPECT_TRUE(serveur.requetes().empty());
}

// The names differ by case, accents and outer spaces yet share one key, so folder 2 is reused: a
// single read and no creation.
TEST_F(Dossiers, UnNiveauExistantEstRepriseMalgreLaCasseEtLesAccents) {
    exister(1, "Autre", "is.null");
    exister(2, "  Clients Été ", "is.null");
    const auto r = creer({"clients ete"});
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(*r, identifiant(2));
    EXPECT_EQ(appels(), (std::vector<std::string>{LECTURE + "is.null&org_id=eq." + ORG}));
}

// "Clients" is found as 1. "Nord" is then created with one row present, giving 101, and "2025"
// with two, giving 102. The level under 101 is read too, although 101 has just been created.
TEST_F(Dossiers, TroisNiveauxDontLePremierExiste) {
    exister(1, "Clients", "is.null");
    const auto r = creer({"Clients", "Nord", "2025"});
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(*r, identifiant(102));
    const std::string org = "&org_id=eq." + ORG;
    EXPECT_EQ(appels(), (std::vector<std::string>{
                            LECTURE + "is.null" + org,
                            LECTURE + "eq." + identifiant(1) + org,
                            R"(POST creer_dossier_activite {"p_name":"Nord","p_org":")" + ORG +
                                R"(","p_parent":")" + identifiant(1) + R"("})",
                            LECTURE + "eq." + identifiant(101) + org,
                            R"(POST creer_dossier_activite {"p_name":"2025","p_org":")" + ORG +
                                R"(","p_parent":")" + identifiant(101) + R"("})",
                        }));
}

// The identifier is accepted in an object or in the first object of a list, and it must be text:
// the number 7 is refused.
TEST_F(Dossiers, UneReponseDeCreationSansIdentifiantArreteLeChemin) {
    struct Cas {
        std::string reponse;
        bool accepte;
    };
    const std::vector<Cas> cas = {
        {R"([{"id":"00000000-0000-4000-8000-000000000777","name":"X"}])", true},
        {R"({"id":"00000000-0000-4000-8000-000000000777"})", true},
        {R"({"name":"X"})", false},
        {R"({"id":7})", false},
        {"[]", false},
        {R"([{"name":"X"}])", false},
        {"null", false},
    };
    for (const auto& c : cas) {
        {
            std::lock_guard v(verrou);
            // The handler stores "Nord" whatever it answers. Rows left from an earlier case would
            // be found by the reads, and the reply under test might then not be asked for.
            lignes.clear();
            reponse = c.reponse;
        }
        const auto r = creer({"Nord", "Sud"});
        if (c.accepte) {
            ASSERT_TRUE(r) << c.reponse << " : " << r.error();
        } else {
            ASSERT_FALSE(r) << c.reponse;
            EXPECT_EQ(r.error(), "création de dossier sans identifiant") << c.reponse;
        }
    }
}

TEST_F(Dossiers, SansStudioLesDossiersNOntPasDOrganisation) {
    exister(1, "Nord", "is.null"); // the organisation's: not seen in plain mode
    // Row 1 belongs to the organisation, so the plain read misses it and a second "Nord" is
    // created as 101, with no p_org in the body.
    const auto r = creer({"Nord"}, false);
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(*r, identifiant(101));
    EXPECT_EQ(appels(), (std::vector<std::string>{
                            LECTURE + "is.null&org_id=is.null",
                            R"(POST create_folder {"p_name":"Nord","p_parent":null})"}));
    // Whatever the organisation text is.
    EXPECT_TRUE(creer({"Nord"}, false, "pas un identifiant"));
}

TEST_F(Dossiers, LesEchecsDesAppelsSontRendusTelsQuels) {
    serveur.repondre("GET", "/rest/v1/project_folders", 500, "panne");
    EXPECT_EQ(creer({"Nord"}).error(), "project_folders (500 Internal Server Error) : panne");
    // An empty level lets the next call get past the read, so that the refusal comes from the
    // creation.
    serveur.repondre("GET", "/rest/v1/project_folders", 200, "[]");
    serveur.repondre("POST", "/rest/v1/rpc/creer_dossier_activite", 403, "non");
    EXPECT_EQ(creer({"Nord"}).error(), "creer_dossier_activite refusé (403 Forbidden) : non");
    // An organisation that is not an identifier never reaches a filter.
    const auto avant = serveur.requetes().size();
    // If this text were pasted into the query it would add a filter of its own. The unchanged
    // request count shows that it is refused before the first read.
    EXPECT_EQ(creer({"Nord"}, true, "x&org_id=is.null").error(),
              "identifiant refusé : « x&org_id=is.null »");
    EXPECT_EQ(serveur.requetes().size(), avant);
}

} // namespace
} // namespace velk
