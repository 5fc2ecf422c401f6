/*
 * Searches a folder tree depth first and stops at the first folder holding audio.
 */
#include "etat/session_dossier.hpp"

#include "etat/inventaire.hpp"

namespace velk::miroir {

bool contient_une_session(const std::filesystem::path& dossier, unsigned profondeur) {
    // A folder exactly at `PROFONDEUR_MAX` is still listed; its sub-folders are not.
    if (profondeur > inventaire::PROFONDEUR_MAX) {
        return false;
    }
    const inventaire::InventaireDossier contenu = inventaire::classer_dossier(dossier);
    if (!contenu.audios.empty()) {
        return true;
    }
    for (const auto& sous : contenu.dossiers) {
        if (contient_une_session(sous, profondeur + 1)) {
            return true;
        }
    }
    return false;
}

} // namespace velk::miroir
