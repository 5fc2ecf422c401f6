/*
 * Advances a listing past the entries with ignored names and hands back the first one kept,
 * consuming those it skips.
 */
#include "etat/registre_parcours.hpp"

#include "etat/noms_ignores.hpp"

namespace velk::registre {

std::optional<inventaire::Entree> parcourir_hors_corbeille(inventaire::Listage& listage) {
    while (auto entree = listage.suivant()) {
        if (!logiciels::nom_ignore(entree->nom)) {
            return entree;
        }
    }
    return std::nullopt;
}

} // namespace velk::registre
