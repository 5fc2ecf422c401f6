// The panel's validation of the import plan.

#include "commandes/commandes_interne.hpp"
#include "veille/importation_validation.hpp"

namespace velk::commandes {

namespace asio = boost::asio;

asio::awaitable<ReponseCommande> import_valider(Appel appel) {
    auto validation = importation::valider_plan(appel.app(), appel.invocation.fenetre);
    auto bilan = co_await std::move(validation);
    if (!bilan) {
        co_return std::unexpected(std::move(bilan.error()));
    }
    co_return importation::json_bilan(*bilan);
}

} // namespace velk::commandes
