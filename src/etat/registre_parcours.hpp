#pragma once
// Registry-side listing step: the entries of one folder that walks of the user's folders keep.
// (Kept apart from registre.hpp so the inventory does not pull the registry in.)

#include "etat/inventaire.hpp"

#include <optional>

namespace velk::registre {

// The next entry of the listing whose name `logiciels::nom_a_ignorer` does not reject (hidden
// names, the program's trash folder, system files), or nothing at the end.
std::optional<inventaire::Entree> parcourir_hors_corbeille(inventaire::Listage& listage);

} // namespace velk::registre
