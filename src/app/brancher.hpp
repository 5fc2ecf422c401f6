#pragma once
// Fills every slot through which lower floors reach the subsystems above them: the disk
// follower, the tidying and adoption (suivi/crochets_suivi.hpp), the library
// (bibliotheque/crochets_bibliotheque.hpp), studio mode's file road (studio/crochets_studio.hpp)
// and the mirror's start, catch-up and export upload (noyau/crochets_miroir.hpp). A slot already
// filled keeps what it holds. The entry point calls it right after it builds the application,
// before anything can run; so do the tests' and the benchmarks' applications.

namespace velk::app {
class Appli;
}

namespace velk::main {

void brancher(app::Appli& appli);

} // namespace velk::main
