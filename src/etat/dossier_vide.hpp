#pragma once
// `ouvrir::dossier_vide`, the openings' test of an empty folder, on the state floor: the registry
// asks it too (src/etat/registre_changements.cpp). ouvrir/ouvrir.hpp includes this header.

#include <filesystem>

namespace velk::ouvrir {

// True when the folder holds no entry other than ".DS_Store", and also when it cannot be listed.
bool dossier_vide(const std::filesystem::path& dossier);

} // namespace velk::ouvrir
