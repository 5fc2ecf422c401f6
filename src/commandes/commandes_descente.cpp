// Bringing an activity's project down from the panel.

#include "activites/descente_projet.hpp"
#include "commandes/commandes_interne.hpp"

namespace velk::commandes {

namespace asio = boost::asio;

// The answer waits for the whole descent: a failure passes its own text to the panel, a success
// the JSON summary of what `descendre_projet` returned.
asio::awaitable<ReponseCommande> activite_descendre(Appel appel) {
    auto descente =
        activite::descendre_projet(appel.app(), appel.texte("org"), appel.texte("projet"));
    auto bilan = co_await std::move(descente);
    if (!bilan) {
        co_return std::unexpected(std::move(bilan.error()));
    }
    co_return activite::json_bilan(*bilan);
}

} // namespace velk::commandes
