#pragma once
// Where the program's application bundle, its file-manager extension and its shared container
// lie in the layout of the other platform the program also runs on. Here the first two find
// nothing and the third names a folder that does not normally exist, so callers take their
// "absent" branch; the forms that take a path are the same rules over a given executable or home.

#include <filesystem>
#include <optional>
#include <string_view>

namespace velk::fichiers {

// The maker's developer-team identifier in the shared container's name.
inline constexpr std::string_view EQUIPE_DEVELOPPEUR = "VELKBUREAU";
// The file-manager extension, inside the bundle.
inline constexpr std::string_view CHEMIN_EXTENSION = "Contents/PlugIns/VELK Fichiers.appex";

// The folder three levels above the executable (its folder, that folder's parent, and the parent
// of that) when its extension is exactly "app"; nothing otherwise, or when a level is missing.
std::optional<std::filesystem::path>
paquet_application(const std::optional<std::filesystem::path>& executable);
// The same for the running executable.
std::optional<std::filesystem::path> paquet_application();

// True when the bundle holds the file-manager extension as a folder.
bool extension_presente(const std::optional<std::filesystem::path>& paquet);
bool extension_presente();

// <home>/Library/Group Containers/<team>.<identifiant>, whether or not it exists; nothing
// without a home folder.
std::optional<std::filesystem::path>
conteneur_groupe(const std::optional<std::filesystem::path>& personnel,
                 std::string_view identifiant);
// The same for this user's home and the program's identifier.
std::optional<std::filesystem::path> conteneur_groupe();

} // namespace velk::fichiers
