#pragma once
// Whether paths lie under a folder, by whole components.

#include <cstddef>
#include <filesystem>
#include <optional>
#include <span>
#include <string_view>

namespace velk::miroir {

// True when the path text is the root or lies under it, "/" being the only separator; trailing
// "/" of both are ignored. False without a root or with a root made only of "/".
bool est_dans(std::string_view chemin, std::optional<std::string_view> racine);

// Step over a list of paths: from index `suivant` on, the first path that lies inside the folder
// and is not the folder itself, by whole components; `suivant` then indexes the path after it.
// Null, with `suivant` at the end, when there is none.
const std::filesystem::path* premier_descendant(std::span<const std::filesystem::path> chemins,
                                                const std::filesystem::path& dossier,
                                                std::size_t& suivant);

} // namespace velk::miroir
