/*
 * Checks how replies from the upload routes and from the register_file call become an IssueEnvoi,
 * which holds either a value or an EchecEnvoi that asks for a retry, a wait or giving up. A
 * Reponses object pairs a local server with a signed-in application. A test scripts a route of
 * that server, runs the call to its end through soutien::executer and compares the outcome. Some
 * cases also check the headers that were sent, the journal, and whether the application still
 * counts itself online.
 */
#include "envois/envois_reponses.hpp"

#include <gtest/gtest.h>

#include "service/reseau.hpp"
#include "service/session.hpp"
#include "service_envois.hpp"
#include "soutien/executer.hpp"

namespace velk {
namespace {

using namespace essais_envois;
using envois::EchecEnvoi;
using envois::IssueEnvoi;
using nlohmann::json;

// The upload routes' replies as the fake server gives them, to a signed-in application.
struct Reponses {
    Reponses() : essai(service.options()) {
        ServiceEnvois::connecter(essai, essais_service::jeton_pour(3600));
    }
    // The reply is scripted before the call because ServiceEnvois sets up no route of its own for
    // /api/essai.
    IssueEnvoi<json> lire(int statut, std::string corps, httplib::Headers entetes = {}) {
        service.serveur.repondre("POST", "/api/essai", statut, std::move(corps),
                                 std::move(entetes));
        return soutien::executer(envois::lire_reponse(
            essai.appli, essai.appli.reglages().adresse_site + "/api/essai", "j", {{"a", 1}}));
    }
    // The session is built by hand rather than read from the cookie, so the token "j" and the key
    // "cle" can be recognised in the request headers afterwards.
    IssueEnvoi<void> rattacher(envois::Tache tache) {
        session::Session session;
        session.jeton = "j";
        session.reference = "abc";
        return soutien::executer(
            envois::rattacher(essai.appli, std::move(tache), session, "cle", "r2/x.wav", 3));
    }

    // service must stay declared before essai: members are built in declaration order and essai
    // takes its options, port included, from service. Destruction runs the other way, so the
    // application goes before the server it talks to.
    ServiceEnvois service;
    AppliService essai;
};

TEST(LireReponse, ChaqueStatutSaSuite) {
    // The explicit return type lets these failures sit in the same table column as plain json
    // values.
    const auto a_reprendre = [](std::string m) -> IssueEnvoi<json> {
        return std::unexpected(EchecEnvoi::a_reprendre(std::move(m)));
    };
    const auto abandon = [](std::string m) -> IssueEnvoi<json> {
        return std::unexpected(EchecEnvoi::abandon(std::move(m)));
    };
    const auto attendre = [](std::uint64_t s) -> IssueEnvoi<json> {
        return std::unexpected(EchecEnvoi::attendre(s));
    };
    struct Cas {
        int statut;
        std::string corps;
        httplib::Headers entetes;
        IssueEnvoi<json> attendu;
    };
    const std::string page = "<html><head><title> Trop lourd </title></head></html>";
    // A 200 or 201 succeeds only if its body parses. 400, 403 and 413 give up, and the other
    // failures are retried. On 503 the Retry-After value is held between 1 and 120 seconds: 0
    // gives 1, 600 gives 120, 5 stays 5, and a missing or non-numeric value gives 10. An HTML body
    // is reduced to its trimmed title, and a long text body is cut, here from 400 characters to
    // 300.
    const std::vector<Cas> cas = {
        {200, R"({"chemin":"c"})", {}, json{{"chemin", "c"}}},
        {201, "[]", {}, json::array()},
        {200, "<html>", {}, a_reprendre("Réponse illisible.")},
        {400, R"({"error":"nom"})", {}, abandon(R"(Dépôt refusé par le site. {"error":"nom"})")},
        {401, "", {}, a_reprendre("Session expirée, renouvelée, l'envoi reprend.")},
        {403, "", {}, abandon("Projet interdit. Reconnecte-toi dans la fenêtre VELK.")},
        {413, page, {}, abandon("Espace de stockage plein. page HTML : Trop lourd")},
        {402, "payer", {}, a_reprendre("Le site a répondu 402 Payment Required. payer")},
        {502,
         std::string(400, 'x'),
         {},
         a_reprendre("Le site a répondu 502 Bad Gateway. " + std::string(300, 'x'))},
        {599, "", {}, a_reprendre("Le site a répondu 599 <unknown status code>. ")},
        {503, "", {{"Retry-After", "0"}}, attendre(1)},
        {503, "", {{"Retry-After", "600"}}, attendre(120)},
        {503, "", {{"Retry-After", "5"}}, attendre(5)},
        {503, "", {{"Retry-After", "bientôt"}}, attendre(10)},
        {503, "", {{"Retry-After", "soon"}}, attendre(10)},
        {503, "", {}, attendre(10)},
    };
    for (const auto& c : cas) {
        SCOPED_TRACE(fmt::format("{} {}", c.statut, c.corps.substr(0, 20)));
        // A new server and application for each case keep a scripted reply or an offline state
        // from reaching the next one.
        Reponses r;
        EXPECT_EQ(r.lire(c.statut, c.corps, c.entetes), c.attendu);
        const auto requete = r.service.serveur.requetes().back();
        EXPECT_EQ(requete.entete("Authorization"), "Bearer j");
        EXPECT_EQ(json::parse(requete.corps), json({{"a", 1}}));
    }
    // A reply that is not an object, or a member of another kind, lacks the member.
    for (const auto& reponse : {json::array(), json{{"chemin", 12}}}) {
        EXPECT_EQ(envois::champ_texte(reponse, "chemin"),
                  IssueEnvoi<std::string>(std::unexpected(
                      EchecEnvoi::a_reprendre("Le site n'a pas renvoyé « chemin »."))));
    }
}

TEST(LireReponse, SansReponseLeReseauEstPerdu) {
    Reponses r;
    // The connection is cut without any status, which is a different path from an error reply: the
    // result is a retry, and the application also goes offline and writes a network line to its
    // journal.
    r.service.serveur.couper("POST", "/api/essai");
    const auto issue = soutien::executer(envois::lire_reponse(
        r.essai.appli, r.essai.appli.reglages().adresse_site + "/api/essai", "j", {}));
    EXPECT_EQ(issue, IssueEnvoi<json>(
                         std::unexpected(EchecEnvoi::a_reprendre("Le site n'a pas répondu."))));
    EXPECT_FALSE(reseau::en_ligne(r.essai.appli));
    EXPECT_NE(r.essai.journal().find("réseau : "), std::string::npos);
}

// The identifier is taken only from a JSON object whose "id" is text. With an array, a number or
// broken JSON the call still succeeds, but neither the identifier nor the storage path is set on
// the task.
TEST(Rattacher, LIdentifiantVientDUnObjetSeulement) {
    struct Cas {
        std::string corps;
        std::string identifiant;
    };
    const std::vector<Cas> cas = {
        {R"({"id":"f-9"})", "f-9"},
        {R"([{"id":"f-9"}])", ""},
        {R"({"id":42})", ""},
        {"pas du json", ""},
    };
    for (const auto& c : cas) {
        SCOPED_TRACE(c.corps);
        Reponses r;
        // This reply takes the place of the "fichier-1" answer that ServiceEnvois installs for the
        // same route.
        r.service.serveur.repondre("POST", "/rest/v1/rpc/register_file", 200, c.corps);
        // An ASSERT, because the lambda below reads the first task of the queue and needs it to
        // exist.
        ASSERT_EQ(
            envois::ajouter(r.essai.appli, {r.essai.dossier.ecrire("a.wav", "abc")}, "p-1", "P"),
            1U);
        // Copies the task under the queue's lock. The call under test receives such a copy, so the
        // later reads prove that the result was written back to the queue itself.
        const auto tache = [&] {
            auto& file = r.essai.appli.etat<envois::File>();
            std::lock_guard v(file.verrou);
            return file.taches.at(0);
        };
        EXPECT_TRUE(r.rattacher(tache()));
        EXPECT_NE(r.essai.journal().find(
                      fmt::format("« a.wav » enregistré : r2/x.wav (fichier {})", c.identifiant)),
                  std::string::npos);
        // An unusable identifier must leave the field unset, not set to an empty string.
        EXPECT_EQ(tache().fichier_id,
                  c.identifiant.empty() ? std::nullopt : std::optional(c.identifiant));
        EXPECT_EQ(tache().chemin_r2,
                  c.identifiant.empty() ? std::nullopt : std::optional<std::string>("r2/x.wav"));
        const auto requete = r.service.serveur.requetes().back();
        EXPECT_EQ(requete.entete("apikey"), "cle");
        EXPECT_EQ(requete.entete("Authorization"), "Bearer j");
    }
}

TEST(Rattacher, UnRefusOuUneCoupureEstAReprendre) {
    {
        // Only the upload routes turn 503 into a wait.
        Reponses r;
        r.service.serveur.repondre("POST", "/rest/v1/rpc/register_file", 503,
                                   "<title>Occupé</title>", {{"Retry-After", "5"}});
        EXPECT_EQ(r.rattacher({}),
                  IssueEnvoi<void>(std::unexpected(EchecEnvoi::a_reprendre(
                      "Le fichier est arrivé mais n'a pas pu être rattaché au projet (503 Service "
                      "Unavailable). page HTML : Occupé"))));
        // A 503 is still a reply, so the application stays online; the cut connection below takes
        // it offline.
        EXPECT_TRUE(reseau::en_ligne(r.essai.appli));
    }
    {
        Reponses r;
        r.service.serveur.couper("POST", "/rest/v1/rpc/register_file");
        EXPECT_EQ(r.rattacher({}), IssueEnvoi<void>(std::unexpected(
                                       EchecEnvoi::a_reprendre("Le site n'a pas répondu."))));
        EXPECT_FALSE(reseau::en_ligne(r.essai.appli));
    }
}

} // namespace
} // namespace velk
