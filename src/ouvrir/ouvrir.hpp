#pragma once
// Opening and downloading projects: the helpers other subsystems share.

#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "etat/dossier_vide.hpp"
#include "ouvrir/ouvrir_ouvertures.hpp"
#include "socle/horloge.hpp"
#include "socle/resultat.hpp"

namespace velk::app {
class Appli;
}
namespace velk::descente {
struct FichierADescendre;
}

namespace velk::ouvrir {

// A text as the value of a text filter of the database ("name.ilike.{}"): trimmed of white
// space, backslashes doubled, double quotes escaped, the whole between double quotes. The
// wildcards of "like" are left as they are.
std::string entre_guillemets(std::string_view texte);

// The files of a project to take, and the others, each in the order given: a file directly in
// the project folder, or a Live set at any depth, is taken, unless a component of its path below
// the folder is "Backup" in any ASCII case. A file outside the folder is judged on its whole
// path.
std::pair<std::vector<std::filesystem::path>, std::vector<std::filesystem::path>>
hors_backup(const std::vector<std::filesystem::path>& fichiers,
            const std::filesystem::path& projet);

// --- Record of openings ---

// Project identifier to the last recorded opening here, whole seconds since 1970 (UTC).
using Ouvertures = std::unordered_map<std::string, std::uint64_t>;

// The record of "ouvertures.json": empty without a data folder, for a missing or unreadable file,
// and for anything but one JSON object of non-negative 64-bit integers (a repeated member keeps
// its last value).
Ouvertures lire_ouvertures(app::Appli& appli);

// Records that the project opens now, unless its last record is less than 600 s old (a record in
// the future counts as just made). One recording at a time in the process; the file is replaced
// whole and atomically, and a damaged one is kept aside first. Never fails for the caller and
// never creates the data folder.
void noter_ouverture(app::Appli& appli, std::string_view projet);

// --- Bringing a project's files down ---

inline constexpr std::string_view EVENEMENT_OUVERTURE = "velk-bureau-ouverture";

// Emits "velk-bureau-ouverture" to every window: {"id", "etape", "fait", "total", "octets",
// "octets_total", "reste", "secondes"}, the seconds left estimated from the average rate since
// `debut` (null without a start or before the first byte). Emission failures are ignored.
void annoncer_ouverture(app::Appli& appli, std::string_view id, std::string_view etape,
                        std::uint64_t fait, std::uint64_t total, std::uint64_t octets,
                        std::uint64_t octets_total,
                        std::optional<socle::horloge::Instant> debut = std::nullopt);

// Brings the files down, six at a time started in list order, once a session is there and the
// disk keeps 15 GB free after them; records each written file in the registry's queue and, with
// `annoncer`, reports step "descente" under `id_annonce`. At the first failure the downloads
// still running are cancelled (their partial files stay for the next call) and the queue is not
// applied; once all are down it is. An empty list succeeds at once.
boost::asio::awaitable<Resultat<void>>
descendre_fichiers(std::vector<descente::FichierADescendre> fichiers, app::Appli& appli,
                   std::string id_annonce, std::string projet,
                   std::unordered_map<std::string, std::int32_t> versions, bool annoncer);

} // namespace velk::ouvrir
