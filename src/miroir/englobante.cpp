// The registered folder that holds a path most closely.

#include "miroir/englobante.hpp"
#include "etat/chemins.hpp"

namespace velk::miroir {

std::optional<std::pair<std::string, std::string>>
entree_englobante(const std::unordered_map<std::string, std::string>& dossiers,
                  const std::filesystem::path& chemin) {
    const std::pair<const std::string, std::string>* choisie = nullptr;
    std::size_t profondeur = 0;
    bool exacte = false;
    for (const auto& entree : dossiers) {
        const std::filesystem::path dossier(entree.first);
        const std::size_t n = chemins::composants(dossier).size();
        // A key without components is no folder: it would hold every path.
        if (n == 0 || !chemins::relatif(dossier, chemin)) {
            continue;
        }
        // At one depth, the folder spelled as the path is, byte for byte, wins over one that
        // only matches once case and accents are set aside ("A" and "a" are two folders).
        const bool celle_ci = chemins::commence_par(chemin, dossier);
        if (choisie && (n < profondeur || (n == profondeur && exacte && !celle_ci))) {
            continue;
        }
        choisie = &entree;
        profondeur = n;
        exacte = celle_ci;
    }
    if (!choisie) {
        return std::nullopt;
    }
    return *choisie;
}

} // namespace velk::miroir
