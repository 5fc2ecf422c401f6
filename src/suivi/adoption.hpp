#pragma once
// Adoption of local folders into the service's projects: what its listings share with the
// folder moves.

#include <string_view>

namespace velk::adoption {

// The file managers' own files (".DS_Store", ".localized", "Icon\r" and the "._" companions),
// compared exactly: listings leave them out and they never make a folder non-empty.
bool est_fichier_systeme(std::string_view nom);

} // namespace velk::adoption
