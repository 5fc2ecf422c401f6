/*
 * Copies the identifier and title of each project row into the service's own pair type, leaving
 * the rows untouched.
 */
#include "activites/activite_collecte.hpp"

namespace velk::activite {

std::vector<service::ProjetDuSite>
paires_de_textes(const std::vector<dossier::LigneProjet>& lignes) {
    std::vector<service::ProjetDuSite> paires;
    paires.reserve(lignes.size());
    for (const auto& ligne : lignes) {
        paires.push_back({ligne.id, ligne.titre});
    }
    return paires;
}

} // namespace velk::activite
