#pragma once
// Filing of exports: list steps of the export watcher.

#include <filesystem>
#include <vector>

namespace velk::exports {

// Removes every path equal to `chemin` (component by component); the others keep their order.
void oter_chemin(std::vector<std::filesystem::path>& chemins, const std::filesystem::path& chemin);

} // namespace velk::exports
