#pragma once
// Per-project automatic import settings. The service owns them; the program keeps one
// process-wide copy, the settings table, read again from the service one activity at a time and
// never written to disk.

#include <nlohmann/json_fwd.hpp>

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <functional>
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

// The rows of a "bureau_reglages_projets" reply, taken whole: an array whose first element is an
// array gives that inner array, an array of objects is the rows, any other value no rows. A row
// without a text "projet" is skipped; only `false` turns import off; of two rows for one project
// the last counts.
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

// Reads every mirrored activity, one after the other in the order of `miroir::etats`, each
// outcome through `noter_lecture`. A failure of one never stops the others.
boost::asio::awaitable<void> rafraichir(app::Appli& appli);

// Keeps the table fresh for the life of the program: a refresh at once, then, when projects ask
// for a retry and the mirror loop is not running, one catch-up restricted to them; 10 s between
// cycles while the table is absent, 120 s once it exists.
boost::asio::awaitable<void> boucle(app::Appli& appli);

// `reglages_import`: every activity refreshed, then the table as {projet: importAuto}; {} while
// it is absent. Never fails.
boost::asio::awaitable<nlohmann::json> reglages_import(app::Appli& appli);

// `regler_import`: the setting sent to the service ("regler_import_auto"), then put in the table
// with its journal line; turning it on starts `rattrapage_apres_reglage` on the background run
// time. Nothing on success; the failure's text otherwise, and then nothing changed here.
boost::asio::awaitable<std::optional<std::string>> regler_import(app::Appli& appli,
                                                                 std::string projet, bool oui);

// One catch-up of every activity, with no project list, so that the files that waited go up.
boost::asio::awaitable<void> rattrapage_apres_reglage(app::Appli& appli);

// The catch-up that the loop and `rattrapage_apres_reglage` run: `miroir::rattraper`, reached
// through `main::RATTRAPER_MIROIR` (noyau/crochets_miroir.hpp), unless a test put its own in place
// (empty: back to the real one).
using Rattrapage = std::function<boost::asio::awaitable<std::uint64_t>(
    app::Appli&, std::optional<std::vector<std::string>>)>;
void remplacer_rattrapage_pour_essai(Rattrapage rattrapage);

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
