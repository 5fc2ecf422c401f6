#pragma once
// Where each live project of an activity stands on the service, read from the hosted database.

#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json_fwd.hpp>

#include "socle/resultat.hpp"
#include "suivi/rangement.hpp"

namespace velk::app {
class Appli;
}

namespace velk::rangement {

// A folder chain longer than this (or a loop in the parent links) stops here.
inline constexpr std::size_t DOSSIERS_SITE_MAX = 33;

// The tree from rows of "projects" (id, title, folder_id, parent_id, release_date) and of
// "project_folders" (id, parent_id, name), `aujourdhui` being today's date as "YYYY-MM-DD".
// Rows are read field by field: none makes the whole fail.
ArbreSite arbre_depuis_lignes(const std::vector<nlohmann::json>& projets,
                              const std::vector<nlohmann::json>& dossiers,
                              std::string_view aujourdhui);

// Today's date at this computer's offset (UTC when it cannot be told), as "YYYY-MM-DD".
std::string date_du_jour();

// The activity's live projects and the live project folders, read in full; the sentence of the
// session or of the first read that failed.
boost::asio::awaitable<Resultat<ArbreSite>> charger_arbre_site(app::Appli& appli, std::string org);

} // namespace velk::rangement
