#pragma once
// Per-project automatic import settings. The service owns them; the program keeps one
// process-wide copy, the settings table, read again from the service one activity at a time and
// never written to disk.

#include <nlohmann/json_fwd.hpp>

#include <boost/asio/awaitable.hpp>

#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace velk::app {
class Appli;
}

namespace velk::reglages {

// One project's entry: whether its files may go up on their own, and the retry request the
// service holds for it (kept as read, only its presence counts).
struct ReglagesProjet {
    bool import_auto = true;
    std::optional<std::string> reessayer_demande_le;
    bool operator==(const ReglagesProjet&) const = default;
};

// The rows of a "bureau_reglages_projets" reply, as `miroir::rpc` gives it: an array of objects,
// else no rows. A row without a text "projet" is skipped; only `false` turns import off; of two
// rows for one project the last counts.
std::unordered_map<std::string, ReglagesProjet> lire_lignes(const nlohmann::json& valeur);

// Reads the activity's projects from the service and merges them into the table, writing a
// journal line for each known project whose automatic import changed. Nothing on success, else
// the failure's text (the table is then left as it was).
boost::asio::awaitable<std::optional<std::string>> lire_activite(app::Appli& appli,
                                                                 std::string org);

// Writes the outcome of one activity's read once per distinct failure: a success forgets the
// activity's last failure; a failure other than the last one written gets its journal line.
void noter_lecture(app::Appli& appli, const std::string& org,
                   const std::optional<std::string>& echec);

// True when the table is absent, has no entry for the project, or the entry allows import.
bool import_auto(std::string_view projet);

// The projects whose entry carries a retry request, in no particular order.
std::vector<std::string> projets_a_reessayer();

// Whether a read or a setting made from the program has created the table yet.
bool table_presente();

// Puts one project's setting in the table (creating the table), keeping its retry request.
void poser_import_auto(const std::string& projet, bool oui);

// Forgets the table and the read failures, as a restart of the program does.
void oublier_reglages();

} // namespace velk::reglages
