/*
 * Runs a pass supplied by the caller after a delay, once or for ever; `passe` is taken by value,
 * so the coroutine keeps it across its sleeps.
 */
#include "app/travaux.hpp"

#include "socle/horloge_asio.hpp"

namespace velk::main {

boost::asio::awaitable<void> passe_differee(socle::horloge::Duree attente, Passe passe) {
    co_await socle::horloge::dormir(attente);
    co_await passe();
}

boost::asio::awaitable<void> passes_espacees(socle::horloge::Duree premiere,
                                             socle::horloge::Duree pause, Passe passe) {
    co_await socle::horloge::dormir(premiere);
    for (;;) {
        co_await passe();
        co_await socle::horloge::dormir(pause);
    }
}

} // namespace velk::main
