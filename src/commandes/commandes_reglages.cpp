// The panel's automatic-import switches: the settings kept on the service, read and set.

#include "commandes/commandes_interne.hpp"
#include "veille/reglages.hpp"

namespace velk::commandes {

namespace asio = boost::asio;

asio::awaitable<ReponseCommande> reglages_import(Appel appel) {
    auto lecture = reglages::reglages_import(appel.app());
    const auto table = co_await std::move(lecture);
    co_return json_reponse(table);
}

asio::awaitable<ReponseCommande> regler_import(Appel appel) {
    auto reglage =
        reglages::regler_import(appel.app(), appel.texte("projet"), appel.drapeau("oui"));
    auto echec = co_await std::move(reglage);
    if (echec) {
        co_return std::unexpected(std::move(*echec));
    }
    co_return std::string(NUL);
}

} // namespace velk::commandes
