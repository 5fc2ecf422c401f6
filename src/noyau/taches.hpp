#pragma once
// The tasks and listeners that the set-up hook starts, and what becomes of them when the
// application goes away before the process.
//
// In the program the application lives until the process ends, so nothing the hook starts is
// ever cancelled or awaited. An application that goes first (a test's) must not leave a task
// holding its handle: when it goes, each task it started here is cancelled where it waits, and
// the application's state stays in place until every one of them has ended. The same goes for
// the shell listeners the hook registered, which are forgotten at that point, and for the jobs it
// posted to the blocking pool.

#include <functional>
#include <source_location>

#include <boost/asio/awaitable.hpp>

namespace velk::app {
class Appli;
}
namespace velk::socle {
class Runtime;
}

namespace velk::main {

// Starts `tache` on `runtime` and returns at once. An exception that escapes the task gives one
// panic line placed at `lieu`, except while the application is going away.
void lancer_tache(app::Appli& appli, socle::Runtime& runtime, boost::asio::awaitable<void> tache,
                  std::source_location lieu = std::source_location::current());

// Posts `travail` to `runtime`'s blocking pool and returns at once. A job still waiting when the
// application goes away never runs; one already running is waited for like a task (it cannot
// be cancelled). An exception that escapes it gives one panic line placed at `lieu`.
void lancer_travail(app::Appli& appli, socle::Runtime& runtime, std::function<void()> travail,
                    std::source_location lieu = std::source_location::current());

// Runs `liberer` when `appli` goes away, before its tasks are cancelled.
void a_l_arret(app::Appli& appli, std::function<void()> liberer);

} // namespace velk::main
