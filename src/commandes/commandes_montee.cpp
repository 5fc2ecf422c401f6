// Sending an activity's project up from the panel, and the state of one project on this
// computer for a page.

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "activites/montee.hpp"
#include "commandes/commandes_interne.hpp"
#include "etat/journal.hpp"
#include "miroir/raisons.hpp"
#include "noyau/appli.hpp"

namespace velk::commandes {

namespace asio = boost::asio;

asio::awaitable<ReponseCommande> activite_monter(Appel appel) {
    auto& appli = appel.app();
    const auto projet = appel.texte("projet");
    auto envoi = activite::monter_projet(appli, appel.texte("org"), projet);
    auto bilan = co_await std::move(envoi);
    if (!bilan) {
        journal::noter(appli, fmt::format("montée projet {} : {}", projet, bilan.error()));
        co_return std::unexpected(miroir::raison_courte(bilan.error()));
    }
    co_return activite::json_bilan(*bilan);
}

asio::awaitable<ReponseCommande> activite_etat(Appel appel) {
    auto lecture = activite::etat_projet(appel.app(), appel.texte("projet"));
    auto etat = co_await std::move(lecture);
    if (!etat) {
        co_return std::unexpected(std::move(etat.error()));
    }
    co_return json_reponse(*etat);
}

} // namespace velk::commandes
