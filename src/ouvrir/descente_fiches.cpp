// Where a file being brought down is written until it is complete.

#include "ouvrir/descente_fiches.hpp"

namespace velk::descente {

namespace fs = std::filesystem;

fs::path chemin_partiel(const fs::path& destination) {
    auto partiel = destination;
    partiel += ".velkpart";
    return partiel;
}

} // namespace velk::descente
