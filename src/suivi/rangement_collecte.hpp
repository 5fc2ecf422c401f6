#pragma once
// The paths the tidying pass keeps of a set.

#include <filesystem>
#include <set>
#include <vector>

namespace velk::rangement {

// The paths of `chemins`, in the set's order, that are not in `exclus` and whose parent is not
// `dossier` (`garder_si_pas_dedans`).
std::vector<std::filesystem::path> collecter_chemins(const std::set<std::filesystem::path>& chemins,
                                                     const std::set<std::filesystem::path>& exclus,
                                                     const std::filesystem::path& dossier);

} // namespace velk::rangement
