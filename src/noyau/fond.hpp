#pragma once
// `fond::FOND`, the program's own background run time: two worker threads and at most four
// blocking threads, started as blocking work comes and ended once idle, all named "velk-fond";
// built on first use and never shut down. The
// long-lived and delayed background jobs run on it, beside the shell's run time.

#include <functional>
#include <source_location>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "socle/resultat.hpp"

namespace velk::socle {
class Runtime;
}

namespace velk::fond {

// FOND, built on the first call. When it cannot be built the caller gets "runtime de fond" and
// the cause; nothing is kept, and the next call tries again.
Resultat<std::reference_wrapper<socle::Runtime>> runtime_de_fond();

// Starts a task on FOND and returns at once; nobody waits for it, it runs until it ends or the
// process does. When FOND cannot be built, the caller stops here with that failure (a Faute).
void lancer(boost::asio::awaitable<void> tache,
            std::source_location lieu = std::source_location::current());

// FOND's executor, for work that must run on it (same failure as lancer).
boost::asio::any_io_executor executeur();

} // namespace velk::fond
