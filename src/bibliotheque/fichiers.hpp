#pragma once
// The companion file-location tool of the library tree writer.

#include <expected>
#include <filesystem>
#include <optional>
#include <string_view>
#include <system_error>

#include "plateforme/processus.hpp"

namespace velk::fichiers {

// Runs the tool at `outil` with the single argument "--activites", no standard input, both
// outputs captured, and waits for it: its exit status and what it printed, unchanged. Only a
// tool inside the program's own bundle is run (`paquet`; code in any other folder is code
// nobody checked): any other path, a path that climbs with "..", or no bundle at all is a start
// error, as is a tool that does not exist.
std::expected<plateforme::SortieCommande, std::error_code>
lancer_outil_activites(const std::filesystem::path& outil,
                       const std::optional<std::filesystem::path>& paquet);
// The same within the running program's bundle (`paquet_application`); there is none here.
std::expected<plateforme::SortieCommande, std::error_code>
lancer_outil_activites(const std::filesystem::path& outil);

// False for a path with a component the program made, or holding "/.Trash/" or
// "/Library/CloudStorage/"; true otherwise.
bool hors_corbeille(std::string_view chemin);

} // namespace velk::fichiers
