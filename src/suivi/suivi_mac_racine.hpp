#pragma once
// Following the disk: a path carried from one root to another when the service's folder
// operations are applied to the disk.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace velk::suivi_mac {

// (the path under `nouvelle` as text, `nom`) when `chemin` is `ancienne` or lies below it, by
// whole components; the text has each invalid sequence replaced. Nothing otherwise, and for an
// empty `ancienne`.
std::optional<std::pair<std::string, std::string>>
changer_racine(const std::filesystem::path& chemin, std::string nom,
               const std::filesystem::path& ancienne, const std::filesystem::path& nouvelle);

} // namespace velk::suivi_mac
