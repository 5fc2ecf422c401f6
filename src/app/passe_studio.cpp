/*
 * One coroutine sleeps through the delay, then merges; it holds appli by reference, so appli must
 * outlive it.
 */
#include "app/passe_studio.hpp"

#include "socle/horloge_asio.hpp"
#include "studio/freres.hpp"

namespace velk::main {

boost::asio::awaitable<void> passe_studio_differee(app::Appli& appli) {
    co_await socle::horloge::dormir(DELAI_PASSE_STUDIO);
    co_await studio::rattacher_freres(appli);
}

} // namespace velk::main
