#include "soutien/chemins_essai.hpp"

// tests/CMakeLists.txt gives this file, and no other, the paths of this build.
namespace velk::soutien::chemins {
const char* const EXECUTABLE = VELK_CHEMIN_EXECUTABLE;
const char* const SERVICE_LOCAL = VELK_CHEMIN_SERVICE_LOCAL;
const char* const DOSSIER_ESSAIS = VELK_CHEMIN_DOSSIER_ESSAIS;
const char* const PASSE_ENFANT = VELK_CHEMIN_PASSE_ENFANT;
} // namespace velk::soutien::chemins
