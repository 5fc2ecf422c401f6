/*
 * Reduces the service's project rows to a title and an optional folder, then tests one such
 * project against a set of folder identifiers.
 */
#include "studio/studio_collecte.hpp"

#include <nlohmann/json.hpp>

#include "etat/json.hpp"

namespace velk::studio {

std::vector<ProjetStudio> lignes_titre_dossier(const std::vector<nlohmann::json>& lignes) {
    std::vector<ProjetStudio> projets;
    projets.reserve(lignes.size());
    for (const auto& ligne : lignes) {
        projets.push_back(
            {json::texte(ligne, "title").value_or("?"), json::texte(ligne, "folder_id")});
    }
    return projets;
}

} // namespace velk::studio

namespace velk::miroir {

std::optional<studio::ProjetStudio>
paires_hors_ensemble(const std::unordered_set<std::string>& ensemble,
                     const studio::ProjetStudio& projet) {
    // A project without a folder is turned away first, so the identifier is read only when
    // present.
    if (!projet.folder_id || ensemble.contains(*projet.folder_id)) {
        return std::nullopt;
    }
    return projet;
}

} // namespace velk::miroir
