#pragma once
// The service's notifications on the desktop: the state they share (what was announced, the
// marker of the next poll, the recent list the pages show), the one road by which every
// notification that arrives is announced, the realtime listener, the poll and the task that
// runs them.

#include <chrono>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json_fwd.hpp>

#include "socle/resultat.hpp"

namespace velk::app {
class Appli;
}

namespace velk::alertes {

inline constexpr std::string_view FICHIER_ETAT = "alertes.json";
inline constexpr std::string_view EVENEMENT_NOUVELLES = "nouvelles";
inline constexpr std::string_view EVENEMENT_PROPOSER_DEMARRAGE = "proposer-demarrage";
inline constexpr std::size_t ANNONCES_MAX = 300;
inline constexpr std::size_t RECENTES_MAX = 30;

// One row of the service's `notifications` table as received.
struct Notification {
    std::string id;
    std::string type;
    std::string titre;
    std::optional<std::string> corps;
    std::optional<std::string> lien;
    std::string cree_le; // `created_at` as the service wrote it, compared as bytes only
    bool operator==(const Notification&) const = default;
};

// Managed state object. One lock per field; when several are held, in the order they are
// declared here (dernier_vu, annonces, recentes, question_posee).
struct Alertes {
    std::mutex verrou_dernier_vu;
    std::optional<std::string> dernier_vu;
    std::mutex verrou_annonces;
    std::deque<std::string> annonces; // oldest first, at most ANNONCES_MAX
    std::mutex verrou_recentes;
    std::vector<Notification> recentes; // the last batch first, at most RECENTES_MAX
    std::mutex verrou_question;
    bool question_posee = false;

    // Held across a whole file write, so that two writes never interleave; also guards the
    // flag below. Taken before any of the locks above.
    std::mutex verrou_ecriture;
    // The file found at start could not be read: it is kept aside before the first write.
    bool illisible_a_garder = false;
};

// What alertes.json holds.
struct EtatFichier {
    std::optional<std::string> dernier_vu;
    std::deque<std::string> annonces;
    bool question_posee = false;
    bool operator==(const EtatFichier&) const = default;
};

// A row, or nothing when the value is not an object or its "id" or "title" is not a string.
std::optional<Notification> lire_notification(const nlohmann::json& valeur);

// Drops what was already announced, remembers the rest, posts banners, saves the state, tells
// the pages, and asks the panel once per installation about starting with the session. Never
// fails; runs one call at a time (the notifications task), and waits for the system's answer to
// its banners (at most a few seconds) as a task, never holding a worker thread. It leaves the
// poll's marker alone.
boost::asio::awaitable<void> annoncer(app::Appli& appli, std::vector<Notification> notifications);

// Moves the poll's marker to the greatest of these `created_at` (byte-wise, a proper prefix
// being the smaller; empty ones ignored) when it is greater than the marker; true when it
// moved. Only a poll calls it, with the rows it received and announced.
bool avancer_repere(app::Appli& appli, const std::vector<std::string>& moments);

// alertes.json in the data folder (created when missing); nothing without one.
std::optional<std::filesystem::path> chemin_etat(app::Appli& appli);
// Writes alertes.json from the state, through the atomic write; every failure is silent (the
// state in memory holds and the next write tries again).
void ecrire_etat(app::Appli& appli);

// The file's text: two-space indentation, members "dernier_vu", "annonces", "question_posee",
// no line end after the closing brace.
std::string texte_etat(const EtatFichier& etat);
// An object or an array of the three values in that order; "annonces" and "question_posee"
// required, "dernier_vu" optional (null or absent for none); a repeated member, a wrong type,
// trailing data or a blank text refuse the whole file.
Resultat<EtatFichier> lire_etat(std::string_view texte);
// Set-up: loads alertes.json into the state. A missing file changes nothing; a file that is
// there but does not read leaves the state as it is and is kept aside before the first write.
void recharger(app::Appli& appli);

// The compact array of {"id","type","titre","corps","lien","quand"} objects, in list order.
std::string json_nouvelles(const std::vector<Notification>& liste);
// A copy of the recent list.
std::vector<Notification> recentes(app::Appli& appli);

// --- Realtime (alertes_temps_reel.cpp) ---

// Run-time replacement of the database domain for the realtime host ("host[:port]"), read from
// VELK_DOMAINE_TEMPS_REEL; nothing when unset or empty.
std::optional<std::string> domaine_temps_reel_remplace();

// The host of the realtime endpoint: the reference, a dot and the domain (the replacement of
// VELK_DOMAINE_TEMPS_REEL when set, else the database domain); "host[:port]".
std::string hote_temps_reel(const app::Appli& appli, std::string_view reference);

// The messages the listener sends: compact JSON, members in ascending byte order.
std::string message_rejoindre(std::string_view jeton, std::string_view utilisateur);
std::string message_battement(std::uint64_t ref);
std::string message_jeton(std::string_view jeton, std::uint64_t ref);

// Time limit on opening the connection (TCP, TLS and the upgrade together).
inline constexpr std::chrono::seconds DELAI_CONNEXION{30};

// One connection to the realtime service, subscribed to the insertions into `notifications`
// for the signed-in user; each row goes to `annoncer`. Ends only on a failure, with its text.
// Sets `ouvert` once the service accepted the join, then polls once from the marker; clears it
// again when the service closes or refuses the channel within ten minutes of that acceptance.
// Messages read faster than they are handled end the connection past a bound.
boost::asio::awaitable<std::string> ecouter_temps_reel(app::Appli& appli, bool& ouvert);

// --- Poll and the task (alertes_releve.cpp) ---

// One poll of the unread notifications newer than the marker (at most 50, oldest first).
boost::asio::awaitable<Resultat<void>> relever(app::Appli& appli, bool bavard);

// The wait after a listener run, from the failure count: nothing means the fallback.
std::optional<std::chrono::seconds> attente_apres_ecoute(std::uint32_t echecs);
// The failure count after a run that ended with an error.
std::uint32_t echecs_apres(std::uint32_t echecs, bool ouvert);

// The notifications task: never returns.
boost::asio::awaitable<void> veiller(app::Appli& appli);

} // namespace velk::alertes
