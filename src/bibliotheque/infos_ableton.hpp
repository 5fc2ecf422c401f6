#pragma once
// The project marker Live expects in a project folder, and the sets it is laid for.

#include <expected>
#include <filesystem>
#include <string_view>
#include <system_error>
#include <vector>

namespace velk::app {
class Appli;
}

namespace velk::bibliotheque {

inline constexpr std::string_view DOSSIER_INFOS_ABLETON = "Ableton Project Info";
inline constexpr std::string_view FICHIER_INFOS_ABLETON = "Project8_1.cfg";

// The fixed 467 bytes of the marker file.
std::string_view contenu_infos_ableton();

// A name with the "als" extension in any ASCII case that is not hidden (no disk access).
bool est_set_visible(const std::filesystem::path& chemin);
// True when the folder has a marker (any ".cfg" entry in its marker folder), or when a file or a
// link stands under the marker folder's name.
bool a_des_infos_ableton(const std::filesystem::path& dossier);
// Gives the folder its marker: true when written, false when there was nothing to do. The file
// goes to a temporary name first, so a failed write never leaves a ".cfg" behind.
std::expected<bool, std::error_code> poser_infos_ableton(const std::filesystem::path& dossier);
// The project folders without a marker strictly below `depart` (a folder holding a set, with no
// marker in it or above it up to `depart`), sorted by path. Links are never followed; hidden,
// work and export folders are not walked into.
std::vector<std::filesystem::path> dossiers_de_sets(const std::filesystem::path& depart);
// Markers for `dossier` when it holds a set, then for the project folders below it; one journal
// line per marker written.
void poser_infos_ableton_partout(app::Appli& appli, const std::filesystem::path& dossier);

} // namespace velk::bibliotheque
