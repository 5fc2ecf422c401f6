#include "soutien/chemins_essai.hpp"

// tests/CMakeLists.txt gives this file, and no other, the paths of this build.
namespace velk::soutien::chemins {
const char* const EXECUTABLE = VELK_CHEMIN_EXECUTABLE;
const char* const SERVICE_LOCAL = VELK_CHEMIN_SERVICE_LOCAL;
const char* const DOSSIER_ESSAIS = VELK_CHEMIN_DOSSIER_ESSAIS;
} // namespace velk::soutien::chemins
