#pragma once
// The shell's async run time: an io_context run by two threads, with its own blocking pool
// whose threads are started as the work needs them. The bridge requests, the page commands and most
// of the start-up tasks run on it. Built on first use, like FOND, and never shut down.

#include <functional>
#include <source_location>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "socle/resultat.hpp"

namespace velk::socle {
class Runtime;
}

namespace velk::main {

// When it cannot be built: "runtime de la coquille" and the cause; the next call tries again.
Resultat<std::reference_wrapper<socle::Runtime>> runtime_coquille();

// Starts a task on the shell's run time and returns at once (a Faute when it cannot be built).
void lancer_coquille(boost::asio::awaitable<void> tache,
                     std::source_location lieu = std::source_location::current());

boost::asio::any_io_executor executeur_coquille();

} // namespace velk::main
