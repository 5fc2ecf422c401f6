// The keep marker, looked for from a path up to its shortest examined folder.

#include "miroir/garde.hpp"

#include "etat/chemins.hpp"

#include <string>
#include <system_error>
#include <vector>

namespace velk::miroir {

namespace {
// The root and three folder names: a user's home folder itself is never examined.
constexpr std::size_t COMPOSANTS_MINIMUM = 4;
} // namespace

bool est_garde_sur_le_mac(const std::filesystem::path& chemin) {
    const auto parts = chemins::composants(chemin);
    if (parts.size() < COMPOSANTS_MINIMUM) {
        return false;
    }
    // The folders from the path itself up to its first examined ancestor, deepest first.
    std::filesystem::path dossier;
    std::vector<std::filesystem::path> dossiers;
    for (const auto& part : parts) {
        dossier /= std::filesystem::path(std::string(part));
        dossiers.push_back(dossier);
    }
    for (std::size_t n = dossiers.size(); n >= COMPOSANTS_MINIMUM; --n) {
        std::error_code erreur;
        if (std::filesystem::exists(dossiers[n - 1] / MARQUEUR_GARDE, erreur)) {
            return true;
        }
    }
    return false;
}

} // namespace velk::miroir
