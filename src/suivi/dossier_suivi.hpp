#pragma once
// Whether a followed folder is there to be acted on. An unplugged disk leaves either nothing at
// the folder's path or, where it was mounted, an empty folder: in both cases the site follower,
// the tidying and adoption must neither read its absence as the user's doing nor build anything
// in its place.

#include <filesystem>
#include <optional>
#include <string>

namespace velk::app {
class Appli;
}

namespace velk::rangement {

// Why `racine` cannot be acted on, as a French text: not there, not a folder, unreadable, or an
// empty folder while the registry knows projects or files under it (a disk not mounted at its
// place). Nothing when it is there.
std::optional<std::string> dossier_suivi_absent(app::Appli& appli,
                                                const std::filesystem::path& racine);

} // namespace velk::rangement
