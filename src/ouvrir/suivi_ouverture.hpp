#pragma once
// Following an opened project's folder: what the user changes or adds in the folder of a project
// that was opened, created or placed here goes up by itself, as new versions or new files.

#include <chrono>
#include <filesystem>
#include <functional>
#include <mutex>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

namespace velk::app {
class Appli;
}

namespace velk::ouvrir {

// A batch leaves this long after its first changed file.
inline constexpr auto ATTENTE_CHANGEMENTS = std::chrono::seconds(3);

// A follower whose folder went waits this long for the library's record of where it moved.
inline constexpr auto ATTENTE_DEPLACEMENT = std::chrono::seconds(2);

// The projects whose follower runs; a follower that lost its folder takes its project off.
struct ProjetsSuivis {
    std::mutex verrou;
    std::vector<std::string> projets;
};
ProjetsSuivis& PROJETS_SUIVIS(app::Appli& appli);

// Starts the follower of the project's folder unless the project has one (even with another
// folder).
void lancer_fil_ouverture(app::Appli& appli, std::string_view projet,
                          const std::filesystem::path& dossier);

// What a follower does with a batch: the folder as it is then, and the batch split by
// `hors_backup` into its two lists.
using RemiseChangements = std::function<void(const std::filesystem::path& dossier,
                                             std::vector<std::filesystem::path> premiers,
                                             std::vector<std::filesystem::path> seconds)>;

// Body of a follower: watches the folder recursively, gathers the existing regular files changed
// under it that the export filing does not take, and 3 s after a batch's first file hands the
// batch over (without `remise`, to `monter_changements` on the background run time). Follows the
// folder where the library moves it. Returns when the watcher stops, when none can be had, or on
// `arret`; and, with its journal line, once its folder is gone (freed, moved away) and the
// library recorded no move for it within `ATTENTE_DEPLACEMENT`, or its new place cannot be
// watched: the project is then no longer among the followed ones.
void suivre_projet(app::Appli& appli, std::filesystem::path dossier, std::string projet,
                   std::stop_token arret, RemiseChangements remise = {});

} // namespace velk::ouvrir
