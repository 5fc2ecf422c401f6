/*
 * Holds the single list of moved project folders for the process and hands out a project's entry
 * at most once, since finding and erasing it happen under the same lock.
 */
#include "ouvrir/dossiers_deplaces.hpp"

#include <algorithm>

namespace velk::ouvrir {

DossiersDeplaces& dossiers_deplaces() {
    static DossiersDeplaces liste;
    return liste;
}

std::optional<std::filesystem::path> prendre_deplacement(std::string_view projet) {
    auto& liste = dossiers_deplaces();
    std::lock_guard verrou(liste.verrou);
    const auto trouve = std::ranges::find_if(
        liste.paires, [&](const auto& paire) { return paire.first == projet; });
    if (trouve == liste.paires.end()) {
        return std::nullopt;
    }
    // Moved out first, because erase destroys the element.
    std::filesystem::path dossier = std::move(trouve->second);
    liste.paires.erase(trouve);
    return dossier;
}

} // namespace velk::ouvrir
