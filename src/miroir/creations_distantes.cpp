// Folders and projects created on the service for local folders.

#include "miroir/creations_distantes.hpp"
#include "miroir/rest_appels.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "noyau/client_http.hpp"
#include "socle/http.hpp"

namespace velk::miroir {

namespace asio = boost::asio;
using nlohmann::json;
using nlohmann::ordered_json;

namespace {

// The database's code for a unique-key violation: two creations of one folder crossed.
constexpr std::string_view CLE_EN_DOUBLE = "23505";

} // namespace

asio::awaitable<Resultat<std::string>> creer_dossier_distant(ContexteRest contexte,
                                                             std::string projet, std::string nom,
                                                             std::optional<std::string> parent) {
    // A missing parent is sent as an explicit null, so "p_parent" is present in both cases. The
    // body stays constant because the second try sends it again.
    const json envoi = {{"p_project", std::move(projet)},
                        {"p_nom", std::move(nom)},
                        {"p_parent", parent ? json(std::move(*parent)) : json(nullptr)}};

    auto reponse = co_await rpc(contexte, "creer_dossier_fichiers", envoi);
    // The code is searched for in the failure's text. Any other failure goes straight to the
    // return below, and so does a failure of the second try.
    if (!reponse && reponse.error().find(CLE_EN_DOUBLE) != std::string::npos) {
        // The other creation has made the folder by now: asking again gives its identifier.
        reponse = co_await rpc(contexte, "creer_dossier_fichiers", envoi);
    }
    if (!reponse) {
        co_return Echec(std::move(reponse.error()));
    }
    // A successful reply that is no object, or whose "id" is missing or not text, falls through to
    // the last failure.
    if (reponse->is_object()) {
        const auto id = reponse->find("id");
        if (id != reponse->end() && id->is_string()) {
            co_return id->get<std::string>();
        }
    }
    co_return Echec(std::string("pas d'identifiant de dossier"));
}

asio::awaitable<Resultat<std::string>> creer_projet_distant(ContexteRest contexte,
                                                            std::string titre, std::string org) {
    ordered_json corps;
    // The title is copied, not moved, because the failure messages below still quote it.
    corps["titre"] = titre;
    corps["orgId"] = std::move(org);

    socle::http::Requete requete;
    requete.methode = "POST";
    requete.adresse = contexte.site + "/api/projet";
    // The site's own route: the token only, no database key.
    requete.entetes.ajouter("Authorization", "Bearer " + contexte.jeton);
    requete.entetes.ajouter("Content-Type", "application/json");
    // With the replace handler, bytes that are not valid UTF-8 become U+FFFD; the default handler
    // would throw on them.
    requete.corps = corps.dump(-1, ' ', false, json::error_handler_t::replace);

    const auto issue = co_await main::client_http().envoyer(std::move(requete));
    if (!issue) {
        // A transport failure without a message is named by its kind, so the sentence does not end
        // on nothing.
        const std::string_view cause = issue.error().message.empty()
                                           ? socle::http::nom_genre(issue.error().genre)
                                           : std::string_view(issue.error().message);
        co_return Echec(fmt::format("Le site n'a pas répondu : {}", cause));
    }
    // Parsing without exceptions gives a discarded value for a body that is not JSON. It becomes
    // null, so an HTML error page is quoted as "null" in the refusal below.
    json reponse = json::parse(issue->corps, nullptr, false);
    if (reponse.is_discarded()) {
        reponse = nullptr;
    }
    // The status is tested before the identifier, so that a refusal is reported with its status
    // and reply rather than as a missing identifier.
    if (!issue->reussie()) {
        co_return Echec(fmt::format("création du projet « {} » refusée ({}) : {}", titre,
                                    statut_lisible(issue->statut),
                                    reponse.dump(-1, ' ', false, json::error_handler_t::replace)));
    }
    const auto id = reponse.is_object() ? reponse.find("id") : reponse.end();
    if (!reponse.is_object() || id == reponse.end() || !id->is_string()) {
        co_return Echec(std::string("le site n'a pas rendu d'identifiant"));
    }
    // The reply can carry an identifier and still be refused here: with "existant" true, the
    // caller gets the sentence and not the identifier. A missing or non-boolean "existant" counts
    // as a new project.
    const auto existant = reponse.find("existant");
    if (existant != reponse.end() && existant->is_boolean() && existant->get<bool>()) {
        co_return Echec(fmt::format(
            "« {} » {} : relie ce dossier au projet, ou renomme-le pour en faire un autre.", titre,
            "existe déjà sur VELK"));
    }
    co_return id->get<std::string>();
}

} // namespace velk::miroir
