#pragma once
// What the program puts in the mirror's slots (noyau/crochets_miroir.hpp).

namespace velk::app {
class Appli;
}

namespace velk::main {

// Fills each slot of noyau/crochets_miroir.hpp with the mirror's or the opening's own work for
// this application; a slot already filled keeps what it holds. The entry point calls it right
// after it builds the application, before anything can run.
void remplir_crochets_miroir(app::Appli& appli);

} // namespace velk::main
