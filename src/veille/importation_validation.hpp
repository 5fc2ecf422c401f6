#pragma once
// Carrying the current import plan out: for each kept lot, the project created when the lot asks
// for one, the files whose content the service already holds left out, the service folders that
// will hold the others created, and those files put into the upload queue, ready to be sent.
// Apart from the lock-light records (veille/importation.hpp) because it awaits the service.

#include <cstdint>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "socle/resultat.hpp"

namespace velk::app {
class Appli;
}

namespace velk::importation {

// What one validation did.
struct BilanValidation {
    std::uint64_t mis = 0;   // entries added to the upload queue
    std::uint64_t deja = 0;  // new files whose content the service already holds
    std::uint64_t crees = 0; // projects created (one the service already had is not counted)
    bool operator==(const BilanValidation&) const = default;
};

// {"mis":…,"deja":…,"crees":…}, compact: the reply of the command that validates the plan.
std::string json_bilan(const BilanValidation& bilan);

// Carries out a copy of the current plan for the window `fenetre` (refused for the site's
// window). Requests go one at a time, each with a session asked for again just before it, so a
// long run keeps a fresh token. A failure of the run gives its French sentence and queues
// nothing; what it did on the service stays, and the projects it created are recorded in the
// plan's lots (and announced), so the next validation reuses them. A file emptied or gone since
// the reading is left out; a file whose content a live file version of the service holds is
// counted in `deja`; a path still waiting in the queue (not yet sent, nor failed) is not queued
// twice, while one already sent, or failed, is queued again.
boost::asio::awaitable<Resultat<BilanValidation>> valider_plan(app::Appli& appli,
                                                               std::string fenetre);

} // namespace velk::importation
