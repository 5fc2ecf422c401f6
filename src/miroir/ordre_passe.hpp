#pragma once
// The order in which a pass takes the files it walked.

#include <compare>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <unordered_set>

namespace velk::miroir {

// Sort key of one walked file: brought-back files first, then "En cours", then the ordinary
// ones, then anything under "Fourre-tout"; then folder, name, and sessions before other kinds.
struct CleOrdre {
    bool hors_rapatries = true;
    std::uint8_t rang = 1;
    std::string chemin; // folder relative to the mirrored root, "/" between parts
    std::string nom;
    bool hors_session = true;
    auto operator<=>(const CleOrdre&) const = default;
};

// `rapatries`: path texts of the files brought back from the service. The entry's fields: its
// path, its relative folder text, its file name and its kind text.
CleOrdre cle_d_ordre(const std::unordered_set<std::string>& rapatries,
                     const std::filesystem::path& chemin, std::string_view dossier,
                     std::string_view nom, std::string_view genre);

} // namespace velk::miroir
