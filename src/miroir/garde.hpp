#pragma once
// The marker that keeps a folder, and everything below it, on this computer.

#include <filesystem>
#include <string_view>

namespace velk::miroir {

// Name of the marker file a user drops into a folder to keep it here.
inline constexpr std::string_view MARQUEUR_GARDE = ".garder-sur-le-mac";

// True when the path, or a folder above it, holds the marker. Only folders of four components or
// more are examined (the root and three folder names: /home/u/Musique is, /home/u is not), so a
// short path is false without looking at the disk. Never fails: an unreadable folder has no marker.
bool est_garde_sur_le_mac(const std::filesystem::path& chemin);

} // namespace velk::miroir
