#pragma once
// The (identifier, title) pairs of the user's project rows.

#include "etat/service.hpp"
#include "service/dossier.hpp"

#include <vector>

namespace velk::activite {

// One pair per row, in order.
std::vector<service::ProjetDuSite>
paires_de_textes(const std::vector<dossier::LigneProjet>& lignes);

} // namespace velk::activite
