/*
 * Checks the list of activities that lister() builds from the signed-in user's membership rows.
 * The Liste fixture joins Google Test to a fake hosted database: membres() sets the rows it
 * serves, lire() runs the coroutine to its end, and noms() keeps just the names for the sorting
 * test. The database also records the requests it receives, so the tests can check the query sent
 * and show that some failures come before any request. Rows have to be set before the read that
 * should see them.
 */
#include "activites/activite.hpp"

#include <gtest/gtest.h>

#include "service/base_signee.hpp"
#include "service/config.hpp"
#include "service/outils_service.hpp"
#include "service/reseau.hpp"
#include "soutien/executer.hpp"
#include "soutien/serveur_essai.hpp"

namespace velk::activite {
namespace {

using nlohmann::json;

// Compared with the recorded query as text, so both the order of the parameters and the
// percent-encoding count: %2C is a comma, %28 and %29 are the parentheses around the embedded
// organisation.
const std::string SELECTION =
    "select=org_id%2Crole%2Cstatus%2Corganizations%28id%2Cname%2Ckind%29&status=eq.active"
    "&limit=200";

// The hosted database of project "abc" on abc.localhost, its key known, the user signed in.
struct Liste : ::testing::Test, essais_service::BaseSignee {
    Liste() : BaseSignee("cle-publique") {}
    void membres(const json& lignes) {
        base.repondre("GET", "/rest/v1/organization_members", 200, lignes.dump());
    }
    Resultat<std::vector<ActiviteSuivie>> lire() { return soutien::executer(lister(essai.appli)); }
    std::vector<std::string> noms() {
        std::vector<std::string> n;
        const auto liste = lire();
        for (const auto& a : liste.value()) {
            n.push_back(a.nom);
        }
        return n;
    }
};

// A null organisation leaves the "organizations" key out, whereas a null role stays in the row as
// JSON null; the two reach lister() as different cases.
json membre(json organisation, json role = "membre") {
    json ligne = {{"org_id", "x"}, {"role", std::move(role)}, {"status", "active"}};
    if (!organisation.is_null()) {
        ligne["organizations"] = std::move(organisation);
    }
    return ligne;
}

TEST_F(Liste, DemandeLesAdhesionsActivesDeLUtilisateurQuandIlEstConnu) {
    membres(json::array());
    ASSERT_TRUE(lire());
    // A session whose user the site did not write: no user filter at all.
    const json sans_utilisateur = {{"access_token", essais_service::jeton_pour(3'000)}};
    essai.coquille.ajouter_cookie(essais_service::cookie(
        "sb-abc-auth-token", "base64-" + essais_service::base64_url(sans_utilisateur.dump())));
    ASSERT_TRUE(lire());

    const auto q = base.requetes();
    ASSERT_EQ(q.size(), 2U);
    EXPECT_EQ(q[0].requete, SELECTION + "&user_id=eq.u-1");
    EXPECT_EQ(q[0].entete("apikey"), "cle-publique");
    EXPECT_EQ(q[1].requete, SELECTION);
}

TEST_F(Liste, UneActiviteParOrganisationAvecSonLibelleEtSonDossier) {
    essai.dossier.ecrire("activites.json", R"({"o1": "/sons/Label", "o9": "/ailleurs"})");
    // Ten rows give five activities: the missing organisation, the one that is a text, the numeric
    // identifier, the second o1 and the bare string are dropped. The folder noted for o9 adds
    // nothing, as no row names it.
    membres(json::array({
        membre({{"id", "o1"}, {"name", "Label"}, {"kind", "label"}}, "proprietaire"),
        membre(nullptr),                                     // no organisation object
        membre("o2"),                                        // not an object
        membre({{"id", 3}, {"name", "Chiffre"}}),            // identifier not a text
        membre({{"id", "o1"}, {"name", "Label"}}, "membre"), // the first row keeps its role
        membre({{"id", "o4"}, {"name", "Nuits"}, {"kind", "group"}}, nullptr),
        membre({{"id", "o5"}, {"name", "Majuscule"}, {"kind", "Group"}}),
        membre({{"id", "o6"}, {"kind", "venue"}}),
        membre({{"id", "o7"}, {"name", ""}, {"kind", 4}}),
        "pas une ligne",
    }));
    const auto liste = lire();
    ASSERT_TRUE(liste) << liste.error();
    // A missing name becomes "Activité" but an empty one stays empty, so o7 sorts first. A kind
    // that is not a text reads as "", and a null role as "".
    EXPECT_EQ(*liste, (std::vector<ActiviteSuivie>{
                          {"o7", "", "", "activité", "membre", std::nullopt},
                          {"o6", "Activité", "venue", "lieu", "membre", std::nullopt},
                          {"o1", "Label", "label", "label", "proprietaire", "/sons/Label"},
                          {"o5", "Majuscule", "Group", "activité", "membre", std::nullopt},
                          {"o4", "Nuits", "group", "groupe", "", std::nullopt},
                      }));

    const std::vector<std::pair<std::string, std::string>> libelles = {
        {"solo", "artiste"},     {"studio", "studio"}, {"label", "label"},
        {"company", "société"},  {"group", "groupe"},  {"association", "association"},
        {"venue", "lieu"},       {"", "activité"},     {"Solo", "activité"},
        {"artiste", "activité"},
    };
    for (const auto& [genre, lisible] : libelles) {
        EXPECT_EQ(genre_lisible(genre), lisible) << genre;
    }
}

TEST_F(Liste, TrieeParNomEnMinusculesOctetParOctet) {
    membres(json::array({
        membre({{"id", "1"}, {"name", "Échos"}}),
        membre({{"id", "2"}, {"name", "Zèbre"}}),
        membre({{"id", "3"}, {"name", "delta"}}),
        membre({{"id", "4"}, {"name", "Beta"}}),
        membre({{"id", "5"}, {"name", "BETA"}}),
        membre({{"id", "6"}, {"name", "alpha"}}),
        membre({{"id", "7"}, {"name", "beta"}}),
        membre({{"id", "8"}, {"name", "Bet"}}),
    }));
    // Names that are equal in lower case keep the order of their rows: Beta (4), BETA (5), beta
    // (7). "É" starts with byte 0xC3, above "z" (0x7A), so "Échos" comes after "Zèbre".
    EXPECT_EQ(noms(), (std::vector<std::string>{"alpha", "Bet", "Beta", "BETA", "beta", "delta",
                                                "Zèbre", "Échos"}));
}

TEST_F(Liste, SesEchecsSontLesPhrasesDeLaBase) {
    reseau::perdu(essai.appli);
    EXPECT_EQ(lire().error(), "Pas de réseau. Tes activités s'afficheront au retour.");
    reseau::retrouve(essai.appli);

    essai.deconnecter();
    EXPECT_EQ(lire().error(), "Connecte-toi dans la fenêtre VELK pour voir tes dossiers.");
    essai.connecter(3'000);

    base.repondre("GET", "/rest/v1/organization_members", 500, "panne");
    EXPECT_EQ(lire().error(),
              "Le site a un problème en ce moment. VELK réessaiera tout seul dans un moment.");
    base.repondre("GET", "/rest/v1/organization_members", 200, R"({"pas":"un tableau"})");
    EXPECT_EQ(lire().error(),
              "VELK n'a pas pu joindre la base. Reconnecte-toi dans la fenêtre, puis réessaie.");
    // Four reads but two requests: the offline and signed-out cases fail before the database is
    // asked.
    EXPECT_TRUE(base.requetes().size() == 2U);
}

} // namespace
} // namespace velk::activite
