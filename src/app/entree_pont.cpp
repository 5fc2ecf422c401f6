#include "app/entree_pont.hpp"

#include <exception>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "app/appli.hpp"
#include "etat/journal.hpp"
#include "socle/runtime.hpp"

namespace velk::main {

namespace {

boost::asio::awaitable<void> servir(app::Appli& appli, plateforme::RequeteSchema requete,
                                    plateforme::Repondeur repondeur, TraitementPont traiter) {
    auto reponse = co_await traiter(appli, std::move(requete));
    repondeur.repondre(std::move(reponse));
}

} // namespace

boost::asio::awaitable<plateforme::ReponseSchema>
traiter_requete_pont(app::Appli& appli, plateforme::RequeteSchema requete) {
    (void)requete;
    // The bridge's own form of the refusal: its usual headers, the site's origin allowed.
    plateforme::ReponseSchema reponse;
    reponse.statut = 404;
    reponse.entetes = {
        {"Cache-Control", "no-store"},
        {"Vary", "Origin"},
        {"Access-Control-Allow-Origin", appli.reglages().adresse_site},
        {"Access-Control-Allow-Methods", "GET, POST"},
        {"Access-Control-Allow-Headers", "Content-Type"},
        {"Access-Control-Max-Age", "600"},
        {"Content-Type", "application/json; charset=utf-8"},
    };
    reponse.corps = nlohmann::json{{"erreur", "Le pont VELK ne connaît pas cette demande."}}.dump();
    co_return reponse;
}

void sur_requete_pont(app::Appli& appli, plateforme::RequeteSchema requete,
                      plateforme::Repondeur repondeur, TraitementPont traiter) {
    auto runtime = appli.runtime_coquille();
    if (!runtime) {
        // No run time, no task: the request is ended unanswered when its responder goes.
        journal::noter(appli, fmt::format("pont : demande non servie ({})", runtime.error()));
        return;
    }
    runtime->get().lancer(
        servir(appli, std::move(requete), std::move(repondeur), std::move(traiter)));
}

} // namespace velk::main
