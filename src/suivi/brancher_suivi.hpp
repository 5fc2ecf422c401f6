#pragma once
// Fills the slots through which the floors below reach the disk follower, the tidying and
// adoption (suivi/crochets_suivi.hpp).

namespace velk::app {
class Appli;
}

namespace velk::main {

// Fills each slot of `CROCHETS_SUIVI` with its function; a slot already filled keeps its own.
// Called once where an application is built, before anything runs on it.
void brancher_suivi(app::Appli& appli);

} // namespace velk::main
