#pragma once
// The file-manager extension's task: session.json for its own database calls, the items dropped
// in its locations taken over, and the library tree kept up to date.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string_view>

#include <boost/asio/awaitable.hpp>

namespace velk::app {
class Appli;
}

namespace velk::fichiers {

inline constexpr std::chrono::seconds PREMIERE_SESSION_EXTENSION{20};
inline constexpr std::chrono::seconds ENTRE_DEUX_SESSIONS_EXTENSION{60};
// The token handed over stays valid at least this long.
inline constexpr std::int64_t VALIDITE_SESSION_EXTENSION = 600;
// The service's fixed organisation the extension reads with (a deployment setting).
inline constexpr std::string_view ORGANISATION_EXTENSION = "00000000-0000-4000-8000-000000000000";
inline constexpr std::string_view FICHIER_SESSION = "session.json";
// Every this many good cycles the tree is written whatever happened.
inline constexpr std::uint64_t CYCLES_PAR_ARBRE = 5;

using EcrivainArbre = std::function<boost::asio::awaitable<void>(app::Appli&)>;
// The pass over the extension's drop folders (`depose::traiter_depot`): true when what it handed
// over changed.
using PasseDepot = std::function<boost::asio::awaitable<bool>(
    app::Appli&, std::optional<std::filesystem::path> conteneur)>;

// One cycle: session.json written in the shared folder (the folder 0700, the file 0600), then
// the drop folders' pass, then the tree when the good cycles counted so far are a multiple of
// five or the library changed (a pass that handed something over counts as a change). A failing
// cycle logs why, runs no pass, writes no tree and does not count.
boost::asio::awaitable<void> cycle_extension(app::Appli& appli,
                                             const std::optional<std::filesystem::path>& conteneur,
                                             std::uint64_t& cycles, const EcrivainArbre& arbre,
                                             const PasseDepot& passe);

// 20 s after the start, then a cycle every 60 s. Never returns.
boost::asio::awaitable<void> tache_extension(app::Appli& appli);

} // namespace velk::fichiers
