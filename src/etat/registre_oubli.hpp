#pragma once
// Forgetting single files of the registry, for the disk follower: beside registre.hpp so that
// its many includers are not rebuilt for one declaration.

#include <filesystem>
#include <vector>

namespace velk::app {
class Appli;
}

namespace velk::registre {

// Forgets the `fichiers` entries whose keys are exactly these paths' texts; nothing under them,
// and no folder of `projets` (change discipline of `modifier`).
void oublier_fichiers(app::Appli& appli, const std::vector<std::filesystem::path>& chemins);

} // namespace velk::registre
