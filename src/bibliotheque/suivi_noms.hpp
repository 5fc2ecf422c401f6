#pragma once
// The library follows the service's names: files renamed on the site, project folders moved to
// their library place, and Live sets named after their projects.

#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "ouvrir/dossiers_deplaces.hpp"

namespace velk::app {
class Appli;
}
namespace velk::live {
struct EtatLive;
}

namespace velk::bibliotheque {

// Project folders the library moved, as (project identifier, new folder), for the watcher of an
// opened project to pick up its own: the list the follower calls `ouvrir::dossiers_deplaces`.
inline ouvrir::DossiersDeplaces& deplacements() {
    return ouvrir::dossiers_deplaces();
}

// Whether Live runs and what it has open, asked before each change; `live::etat_live` when empty.
using SondeEtatLive = std::function<live::EtatLive()>;

// "suivi-site-{org}.noms.json" in the data folder; nothing without a data folder or for an
// identifier that has not the service's form.
std::optional<std::filesystem::path> chemin_curseur_noms(app::Appli& appli, std::string_view org);

// Events of the site journal read per activity and pass, by pages.
inline constexpr std::size_t PAGES_DE_NOMS = 20;
// Above this number of folders to move in one activity, none moves.
inline constexpr std::size_t DEPLACEMENTS_MAX = 30;

// One pass over every activity: the file renames of the site journal since the activity's name
// cursor, then the linked project folders that stand away from their library place, then the
// Live sets named after their projects. Never fails; what goes wrong is logged or left for the
// next pass. Passes run one at a time.
boost::asio::awaitable<void> suivre_les_noms(app::Appli& appli, SondeEtatLive sonde = {});

} // namespace velk::bibliotheque
