#pragma once
// The library freeing: once per computer, the idle projects that a request file names and whose
// every file is identical on the service are handed back to it, their folders deleted here.

#include <nlohmann/json_fwd.hpp>

#include <boost/asio/awaitable.hpp>

#include <filesystem>
#include <string>
#include <string_view>

namespace velk::app {
class Appli;
}

namespace velk::bibliotheque {

inline constexpr std::string_view FICHIER_LIBERER = "liberer-bibliotheque.json";
inline constexpr std::string_view FICHIER_LIBERER_FAIT = "liberer-bibliotheque.fait.json";

// The start-up task: 180 s after start, `liberer_maintenant`.
boost::asio::awaitable<void> liberer(app::Appli& appli);
// The freeing itself. Does nothing once the result file exists; ends without writing anything
// (so that the next start tries again) without a data folder, request, library root or session,
// or while Live runs with a set that cannot be told.
boost::asio::awaitable<void> liberer_maintenant(app::Appli& appli);

// The result file's object of a project that stays: {"dossier", "projet", "reste"}.
nlohmann::json ligne_gardee(std::string_view projet, const std::filesystem::path& dossier,
                            std::string_view raison);

} // namespace velk::bibliotheque
