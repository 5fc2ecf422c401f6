#pragma once
// Keeping a project on this computer: the mark in its folder that the space passes respect, and
// the list of kept projects read by the file-manager extension (absent here).

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "socle/resultat.hpp"

namespace velk::app {
class Appli;
}

namespace velk::main {

inline constexpr std::string_view MARQUE_GARDER = ".garder-sur-le-mac";
inline constexpr std::string_view FICHIER_GARDER = "garder.json";

// Records in "garder.json" of the shared container whether the project is kept ("p:{id}" once,
// appended, or none), then runs the extension's companion program inside the bundle with
// "--signaler": its standard output, trimmed. Rewrites of the list run one at a time.
Resultat<std::string> garder_pour_extension(std::string_view projet, bool garder);
// The same with the container and the bundle given.
Resultat<std::string> garder_pour_extension(std::string_view projet, bool garder,
                                            const std::optional<std::filesystem::path>& conteneur,
                                            const std::optional<std::filesystem::path>& paquet);

// Sets (and then walks the whole folder once) or removes the mark in the project folder. Once
// removed, a mark in a folder above that still keeps the project is named in the failure; the
// folders near the root (fewer than 5 components, "/" counting as two) are not looked at.
Resultat<void> poser_marque_garder(app::Appli& appli, const std::filesystem::path& dossier,
                                   bool garder);

} // namespace velk::main
