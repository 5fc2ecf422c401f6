#pragma once
// How a run ends: the run-event handler of the shell.

namespace velk::app {
class Appli;
}
namespace velk::plateforme {
struct EvenementExecution;
}

namespace velk::main {

// Called by the shell on its loop for every run event. At the exit of the event loop (the last
// event of a run) the registry reaches the disk, on this thread, before the process ends; every
// other event, an exit request included, goes through untouched: an exit is never held back.
void sur_evenement(app::Appli& appli, const plateforme::EvenementExecution& evenement);

} // namespace velk::main
