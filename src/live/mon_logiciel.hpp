#pragma once
// The music software the user prefers, as the service keeps it for each user.

#include <boost/asio/awaitable.hpp>

namespace velk::app {
class Appli;
}
namespace velk::logiciels {
struct Logiciel;
}

namespace velk::mon_logiciel {

// The row of the music-software table of the first program the user declared on the service
// (RPC "mes_logiciels"), or nullptr. Every failure (no session, the service silent or refusing,
// a reply of another shape, an id no row has) gives nullptr, without a journal line.
boost::asio::awaitable<const logiciels::Logiciel*> lire_mes_logiciels(app::Appli& appli);

} // namespace velk::mon_logiciel
