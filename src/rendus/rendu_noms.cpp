/*
 * Steps through a listing to the next "als" file that is neither marked as up to date in its name
 * nor matched by chemin_fabrique, and turns a text into a single path component.
 */
#include "rendus/rendu.hpp"

#include "etat/chemins.hpp"
#include "etat/inventaire.hpp"
#include "etat/texte.hpp"

#include <algorithm>

namespace velk::rendu {

std::optional<std::filesystem::path> sets_du_dossier(inventaire::Listage& listage) {
    while (auto entree = listage.suivant()) {
        if (chemins::extension_du_nom(entree->nom) != "als" ||
            texte::utf8_lossy(entree->nom).find(" (plugins à jour)") != std::string::npos) {
            continue;
        }
        auto chemin = listage.chemin_de(*entree);
        if (!chemin_fabrique(chemin)) {
            return chemin;
        }
    }
    return std::nullopt;
}

std::string sans_separateurs(std::string_view texte) {
    std::string sortie(texte);
    // Replaced one for one, then trimmed: "A/B: C" gives "A-B- C".
    std::replace_if(
        sortie.begin(), sortie.end(), [](char c) { return c == '/' || c == ':'; }, '-');
    return std::string(texte::rogner(sortie));
}

} // namespace velk::rendu
