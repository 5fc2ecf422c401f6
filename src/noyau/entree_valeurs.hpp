#pragma once
// Two process-wide values the entry point records once, before the shell is assembled and
// before any other thread of the program exists; everyone else only reads them.

#include <string>
#include <vector>

#include "socle/horloge.hpp"

namespace velk::main {

// Data taken over from a former installation of the program: where from (its application
// identifier) and what. This build takes nothing over, so the list stays empty.
struct DonneesReprises {
    std::string depuis;
    std::vector<std::string> elements;
};

// Sets the value once; a value already set is kept.
void poser_donnees_reprises(DonneesReprises reprises);
// The value set, or the empty one.
const DonneesReprises& DONNEES_REPRISES();

// Records the start instant on the monotonic clock, unless it is recorded already.
void noter_debut();
// `main::DEBUT`: the start instant. Recorded by the first reader when the entry point did not run
// (a test), so that it always reads the same.
socle::horloge::Instant DEBUT();

} // namespace velk::main
