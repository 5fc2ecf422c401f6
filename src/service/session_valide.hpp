#pragma once
// `main::session_valide`: a session whose token stays valid for the caller's work. The program
// cannot renew the token itself; the site's page in the main window does, so a token close to
// its end makes the page reload (at most once a minute for all callers) and the caller wait a
// bounded time for the renewed one.

#include <cstdint>
#include <mutex>
#include <optional>

#include <boost/asio/awaitable.hpp>

#include "service/session.hpp"
#include "socle/horloge.hpp"

namespace velk::app {
class Appli;
}

namespace velk::main {

// When `session_valide` last reloaded the main window's page (monotonic), shared by all its
// callers; a managed state object of the application, so one per run of the program.
struct DernierRechargement {
    std::mutex verrou;
    std::optional<socle::horloge::Instant> instant;
};

// `main::DERNIER_RECHARGEMENT`: that instant for the application's run.
DernierRechargement& DERNIER_RECHARGEMENT(app::Appli& appli);

// A session whose token has more than `secondes` left, or nothing. Returns at once when nobody
// is signed in or the token is good enough; otherwise, unless the main window has the focus,
// reloads its page when 90 s or less are left, then polls up to 40 times 0.5 s apart; the last
// read takes a token with more than 30 s left. A token with 91 s or more left is returned as it
// is without waiting, even when `secondes` asks for more.
boost::asio::awaitable<std::optional<session::Session>> session_valide(app::Appli& appli,
                                                                       std::int64_t secondes);

} // namespace velk::main
