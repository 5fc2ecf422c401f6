#pragma once
// The context of the mirror's REST calls (miroir/rest_appels.hpp), made from the user's session.

#include <boost/asio/awaitable.hpp>

#include "miroir/rest_appels.hpp"
#include "socle/resultat.hpp"

namespace velk::app {
class Appli;
}

namespace velk::miroir {

// From a session that stays valid at least 300 s more and the database's public key; else
// SESSION_EXPIREE, or the failure to get the key.
boost::asio::awaitable<Resultat<ContexteRest>> contexte_rest(app::Appli& appli);

} // namespace velk::miroir
