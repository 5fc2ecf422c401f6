// The music software the user declared on the service.

#include "live/mon_logiciel.hpp"

#include <nlohmann/json.hpp>

#include "live/logiciels.hpp"
#include "miroir/miroir.hpp"

namespace velk::mon_logiciel {

boost::asio::awaitable<const logiciels::Logiciel*> lire_mes_logiciels(app::Appli& appli) {
    auto contexte = co_await miroir::contexte_rest(appli);
    if (!contexte) {
        co_return nullptr;
    }
    // Named before the call: temporaries inside a co_await are not safe with this compiler.
    auto corps = nlohmann::json::object();
    std::string procedure = "mes_logiciels";
    const auto reponse = co_await miroir::rpc_reponse_entiere(
        std::move(*contexte), std::move(procedure), std::move(corps));
    if (!reponse || !reponse->is_array() || reponse->empty() || !reponse->front().is_string()) {
        co_return nullptr;
    }
    co_return logiciels::par_id(reponse->front().get_ref<const std::string&>());
}

} // namespace velk::mon_logiciel
