#pragma once
// Fills the slot through which studio mode, below the mirror, takes the mirror's road of one
// file (studio/crochets_studio.hpp).

namespace velk::app {
class Appli;
}

namespace velk::main {

// Fills each slot of `CROCHETS_STUDIO` with its function; a slot already filled keeps its own.
// Called once where an application is built, before anything runs on it.
void brancher_miroir(app::Appli& appli);

} // namespace velk::main
