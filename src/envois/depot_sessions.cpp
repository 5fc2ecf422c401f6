/*
 * Advances a folder listing until an entry's name has an extension that maps to the wanted
 * program; the listing keeps its position, so calling again with it continues after the last
 * match.
 */
#include "envois/depot_sessions.hpp"

#include "etat/inventaire.hpp"
#include "etat/texte.hpp"
#include "live/logiciels.hpp"

namespace velk::depot {

std::optional<std::filesystem::path> parcourir_sessions(inventaire::Listage& listage,
                                                        const logiciels::Logiciel& logiciel) {
    while (auto entree = listage.suivant()) {
        const logiciels::Logiciel* trouve =
            logiciels::par_extension_du_nom(texte::utf8_lossy(entree->nom));
        if (trouve != nullptr && trouve->nom == logiciel.nom) {
            return listage.chemin_de(*entree);
        }
    }
    return std::nullopt;
}

} // namespace velk::depot
