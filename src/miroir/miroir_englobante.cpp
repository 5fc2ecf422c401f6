// The registered folder that holds a path most closely.

#include "etat/chemins.hpp"
#include "miroir/miroir.hpp"

namespace velk::miroir {

std::optional<std::pair<std::string, std::string>>
entree_englobante(const std::unordered_map<std::string, std::string>& dossiers,
                  const std::filesystem::path& chemin) {
    const std::pair<const std::string, std::string>* choisie = nullptr;
    std::size_t profondeur = 0;
    for (const auto& entree : dossiers) {
        const std::filesystem::path dossier(entree.first);
        const std::size_t n = chemins::composants(dossier).size();
        // A key without components is no folder: it would hold every path.
        if (n == 0 || !chemins::relatif(dossier, chemin)) {
            continue;
        }
        if (!choisie || n >= profondeur) {
            choisie = &entree;
            profondeur = n;
        }
    }
    if (!choisie) {
        return std::nullopt;
    }
    return *choisie;
}

} // namespace velk::miroir
