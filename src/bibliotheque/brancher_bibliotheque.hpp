#pragma once
// Fills the slots through which the floors below reach the library
// (bibliotheque/crochets_bibliotheque.hpp).

namespace velk::app {
class Appli;
}

namespace velk::main {

// Fills each slot of `CROCHETS_BIBLIOTHEQUE` with its function; a slot already filled keeps its
// own. Called once where an application is built, before anything runs on it.
void brancher_bibliotheque(app::Appli& appli);

} // namespace velk::main
