#pragma once
// `main::veiller_session`: the task that watches the session for the whole run and tells the
// journal and the pages when the user signs in or out, or when the token's validity changes.

#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "service/session.hpp"

namespace velk::app {
class Appli;
}

namespace velk::main {

// What the watcher compares between two checks: nothing without a session, else the e-mail
// (or "connecté") and whether the token is valid.
std::optional<std::string> cle_identite(const session::EtatSession& etat);

// Checks at once, then every 2 s; never ends. Started once by the set-up hook.
boost::asio::awaitable<void> veiller_session(app::Appli& appli);

} // namespace velk::main
