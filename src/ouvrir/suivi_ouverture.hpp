#pragma once
// Following an opened project's folder: what the user changes or adds in the folder of a project
// that was opened, created or placed here goes up by itself, as new versions or new files.

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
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
// Files that did not go up are tried again when the network comes back, and otherwise after
// this wait, doubled after each try made for lack of news up to REPRISE_MAX (back to the first
// when the network comes back), so that a refusal that lasts costs a few lines an hour.
inline constexpr auto REPRISE_CHANGEMENTS = std::chrono::minutes(2);
inline constexpr auto REPRISE_MAX = std::chrono::minutes(10);
// The line saying that files wait for a new try is not repeated within this time.
inline constexpr auto RAPPEL_RESTES = std::chrono::minutes(30);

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

struct Restes;

// What a follower does with a batch: the folder as it is then, the batch split by `hors_backup`
// into its two lists, and where to put what does not go up, for the follower to try it again.
using RemiseChangements = std::function<void(
    const std::filesystem::path& dossier, std::vector<std::filesystem::path> premiers,
    std::vector<std::filesystem::path> seconds, std::shared_ptr<Restes> restes)>;

// Body of a follower: watches the folder recursively, gathers the existing regular files changed
// under it that the export filing does not take, and 3 s after a batch's first file hands the
// batch over (without `remise`, to `monter_changements` on the background run time). What did
// not go up is batched again when the network comes back, and otherwise after
// REPRISE_CHANGEMENTS, then after longer waits up to REPRISE_MAX; when the watcher lost events,
// every file of the folder is batched (the upload skips those unchanged). Follows the folder where
// the library moves it. Returns when the watcher stops, when none can be had, or on `arret`; and,
// with its journal line, once its folder is gone (freed, moved away) and the library recorded no
// move for it within `ATTENTE_DEPLACEMENT`, or its new place cannot be watched: the project is
// then no longer among the followed ones.
void suivre_projet(app::Appli& appli, std::filesystem::path dossier, std::string projet,
                   std::stop_token arret, RemiseChangements remise = {});

} // namespace velk::ouvrir
