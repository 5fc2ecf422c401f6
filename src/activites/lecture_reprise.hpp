#pragma once
// Reading a file version from the service: its read address, and the download that resumes what an
// earlier attempt left, puts the file in its place and remembers the files it just wrote.

#include <boost/asio/awaitable.hpp>

#include "socle/horloge.hpp"
#include "socle/resultat.hpp"

#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace velk::app {
class Appli;
}
namespace velk::session {
struct Session;
}

namespace velk::activite {

// Asks the site where a version of the file can be read (POST "/api/lire-fichier" with the
// session's token); without `version`, the current one. The signed read address, which is
// always https, or the user's sentence. One request, never retried.
boost::asio::awaitable<Resultat<std::string>>
adresse_de_lecture(app::Appli& appli, session::Session session, std::string fichier,
                   std::optional<std::uint32_t> version = std::nullopt);

// Where a finished download goes, decided just before it takes its place: the path, and whether
// it may replace what is there (else it is put there only while nothing is).
struct Pose {
    std::filesystem::path chemin;
    bool remplace = false;
};
// Asked with 0, then with the count of places that were taken between the choice and the move.
using ChoixPose = std::function<Resultat<Pose>(int prises)>;

// Fetches the read address (no token) into `destination` through its partial file, resuming
// from what an earlier attempt or call left there; at most four attempts, 2, 4 and 6 s apart.
// Only one call at a time writes a given destination: a second one waits, then makes its own
// attempt. A partial inherited from an earlier call is checked against `empreinte` (the
// content's SHA-256, when known) before it takes the destination's place. Gives the bytes of
// the finished file (resumed plus received), or the user's sentence. With `choix`, the finished
// file goes where it says instead of replacing `destination`; when it refuses every place, the
// finished partial file is removed.
boost::asio::awaitable<Resultat<std::uint64_t>>
telecharger_avec_reprise(app::Appli& appli, std::string adresse, std::filesystem::path destination,
                         std::optional<std::string> empreinte = std::nullopt, ChoixPose choix = {});

// Test seam: called with the chosen place once a download is complete and before it is moved
// there, so that a test can take that place in between. Empty: nothing.
void avant_pose_pour_essai(std::function<void(const std::filesystem::path&)> appel);

// The files that downloads have just written, so that the export watcher does not take them
// for new exports. Entries come in time order; none 600 s old or older survives a recording.
struct PoseRecente {
    std::filesystem::path chemin;
    socle::horloge::Instant quand; // monotonic
};
struct PosesRecentes {
    std::mutex verrou;
    std::vector<PoseRecente> entrees;
};
PosesRecentes& poses_recentes();

// Drops the entries 600 s old or older, then records the path with now. Never fails.
void retenir_pose(const std::filesystem::path& chemin);

} // namespace velk::activite
