#pragma once
// The slots through which code below the mirror and the opening starts their work: the mirror's
// switch-on when an activity follows a folder, its catch-up after a setting, and the upload of a
// filed export. Those subsystems sit above their callers, so the callers reach them here; the
// program fills each slot once, right after it builds the application and before the shell runs
// (app/crochets_miroir.hpp), and the tests' application does the same. A call made while a slot
// is still empty does nothing, and its caller says so in the journal.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "noyau/crochet_appel.hpp"
#include "noyau/crochets_barre.hpp"

namespace velk::app {
class Appli;
}

namespace velk::main {

// `miroir::activer` for this application: the activity, the folder it now follows.
struct ActiverMiroir : Crochet<std::string_view, const std::filesystem::path&> {};
// `miroir::rattraper` for this application: the number of files handed to the uploads.
struct RattraperMiroir
    : CrochetAppel<boost::asio::awaitable<std::uint64_t>(std::optional<std::vector<std::string>>)> {
};
// `ouvrir::monter_fichier` for this application: the files, their project and its folder; the
// number of files the service holds as they are.
struct MonterFichiers
    : CrochetAppel<boost::asio::awaitable<std::uint64_t>(std::vector<std::filesystem::path>,
                                                         std::string, std::filesystem::path)> {};

// The slots of this application.
ActiverMiroir& ACTIVER_MIROIR(app::Appli& appli);
RattraperMiroir& RATTRAPER_MIROIR(app::Appli& appli);
MonterFichiers& MONTER_FICHIERS(app::Appli& appli);

} // namespace velk::main
