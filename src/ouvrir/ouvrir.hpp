#pragma once
// Opening and downloading projects: the helpers other subsystems share.

#include <filesystem>

namespace velk::ouvrir {

// True when the folder holds no entry other than ".DS_Store", and also when it cannot be listed.
bool dossier_vide(const std::filesystem::path& dossier);

} // namespace velk::ouvrir
