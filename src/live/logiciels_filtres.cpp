/*
 * Name tests that folder walks share: the path versions take the last component of a path, the
 * entry version takes a bare name, and only the folder test opens a directory.
 */
#include "live/logiciels.hpp"

#include "etat/chemins.hpp"
#include "etat/inventaire.hpp"
#include "etat/texte.hpp"

#include <algorithm>

namespace velk::logiciels {

namespace {

// A name without an extension arrives here as an empty optional and is refused before the list is
// searched.
bool de_session(const std::optional<std::string>& extension) {
    return extension && std::find(EXTENSIONS_DE_SESSION.begin(), EXTENSIONS_DE_SESSION.end(),
                                  *extension) != EXTENSIONS_DE_SESSION.end();
}

} // namespace

bool est_extension_de_session(const std::filesystem::path& chemin) {
    return de_session(chemins::extension_minuscule(chemin));
}

bool est_dossier_de_travail(const std::filesystem::path& chemin) {
    // Lower-casing comes first because both lists hold lower-case names, so "Samples" matches
    // "samples".
    const std::string nom = texte::minuscules(chemins::nom_fichier(chemin));
    return std::find(DOSSIERS_DE_TRAVAIL.begin(), DOSSIERS_DE_TRAVAIL.end(), nom) !=
               DOSSIERS_DE_TRAVAIL.end() ||
           est_dossier_propre(nom);
}

bool dossier_a_une_session(const std::filesystem::path& dossier) {
    auto listage = inventaire::Listage::ouvrir(dossier);
    if (!listage) {
        return false;
    }
    // Both tests read the name only: no path is built for the entries.
    while (auto entree = listage->suivant()) {
        if (entree_de_session(entree->nom)) {
            return true;
        }
    }
    return false;
}

// The extension is tested first, so the ignored-name rule only runs on names that already look
// like sessions.
bool entree_de_session(std::string_view nom) {
    return de_session(chemins::extension_du_nom(nom)) && !nom_ignore(nom);
}

} // namespace velk::logiciels
