// The context of the mirror's REST calls, made from the user's session.

#include "service/contexte_rest.hpp"

#include <cstdint>
#include <string>
#include <utility>

#include "etat/temps.hpp"
#include "noyau/appli.hpp"
#include "service/config.hpp"
#include "service/session.hpp"
#include "service/session_valide.hpp"

namespace velk::miroir {

namespace asio = boost::asio;

asio::awaitable<Resultat<ContexteRest>> contexte_rest(app::Appli& appli) {
    auto session = co_await main::session_valide(appli, 300);
    // The reference picks the host that receives the token and the key: a session whose
    // reference is not one plain DNS label is no session here.
    if (!session || !session::reference_valide(session->reference)) {
        co_return Echec(std::string(SESSION_EXPIREE));
    }
    auto cle = co_await config::obtenir_cle(appli, session->reference);
    if (!cle) {
        co_return Echec(std::move(cle.error()));
    }
    ContexteRest contexte;
    contexte.base = config::adresse_rest(appli, session->reference);
    contexte.cle = std::move(*cle);
    contexte.expire = static_cast<std::int64_t>(temps::maintenant()) +
                      session::secondes_restantes(session->jeton);
    contexte.jeton = std::move(session->jeton);
    contexte.site = appli.reglages().adresse_site;
    co_return contexte;
}

} // namespace velk::miroir
