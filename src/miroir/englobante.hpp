#pragma once
// The registered folder that holds a path.

#include <filesystem>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>

namespace velk::miroir {

// Of the map's folders that hold `chemin` (`chemins::relatif`: whole components, equal or equal
// without accents), the deepest one with its value; of two equally deep, the one met last.
// Nothing when no folder holds it.
std::optional<std::pair<std::string, std::string>>
entree_englobante(const std::unordered_map<std::string, std::string>& dossiers,
                  const std::filesystem::path& chemin);

} // namespace velk::miroir
