#pragma once
// What the floors below the disk follower read and set of its watch threads: the hold of the
// watcher of local changes (while it lies in the future, the watcher keeps its batches back, so
// that the program's own writes to the disk are not read as the user's), and the folders being
// followed. It stands on a floor of its own (see src/ETAGES), so it includes nothing of suivi/
// but itself.

#include <filesystem>
#include <mutex>
#include <optional>
#include <vector>

#include "socle/horloge.hpp"

namespace velk::app {
class Appli;
}

namespace velk::suivi_mac {

// Replaces the hold with now (monotonic) + 3,600 s when `long_` is true, + 10 s otherwise.
void reporter_controle(bool long_);

// The current hold; none until the first `reporter_controle`. It is never cleared.
std::optional<socle::horloge::Instant> prochain_controle();

// True when the hold lies in the future (the watcher waits).
bool controle_retenu();

// The folders for which a watch thread runs, or is starting. A folder leaves it when its thread
// ends (the system gave no watcher), so that the next start of its follower follows it again.
struct RacinesSuivies {
    std::mutex verrou;
    std::vector<std::filesystem::path> racines;
};
RacinesSuivies& RACINES_SUIVIES(app::Appli& appli);

} // namespace velk::suivi_mac
