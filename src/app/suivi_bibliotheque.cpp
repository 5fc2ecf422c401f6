/*
 * Sleeps once, then alternates a name-following pass with a sleep; `appli` is held by reference
 * and must outlive the loop.
 */
#include "app/suivi_bibliotheque.hpp"

#include "bibliotheque/suivi_noms.hpp"
#include "socle/horloge_asio.hpp"

namespace velk::main {

boost::asio::awaitable<void> suivi_bibliotheque_periodique(app::Appli& appli) {
    co_await socle::horloge::dormir(PREMIER_SUIVI_DES_NOMS);
    for (;;) {
        co_await bibliotheque::suivre_les_noms(appli);
        co_await socle::horloge::dormir(ENTRE_DEUX_SUIVIS_DES_NOMS);
    }
}

} // namespace velk::main
