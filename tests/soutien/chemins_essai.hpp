#pragma once
// Where this build put what the tests run and read. The absolute paths are compiled into one
// source file only, so that every other test file compiles the same in any clone and a compiler
// cache shared between clones serves it.

namespace velk::soutien::chemins {
extern const char* const EXECUTABLE;     // velk-bureau
extern const char* const SERVICE_LOCAL;  // service-local, "" when it is not built
extern const char* const DOSSIER_ESSAIS; // tests/ in the source tree
extern const char* const PASSE_ENFANT;   // essai_passe_enfant: one mirror pass in its own process
} // namespace velk::soutien::chemins

#define VELK_EXECUTABLE (::velk::soutien::chemins::EXECUTABLE)
#define VELK_SERVICE_LOCAL (::velk::soutien::chemins::SERVICE_LOCAL)
#define VELK_DOSSIER_ESSAIS (::velk::soutien::chemins::DOSSIER_ESSAIS)
#define VELK_PASSE_ENFANT (::velk::soutien::chemins::PASSE_ENFANT)
