#pragma once
// Edit locks on the service: one per project, asked for when a project opens here, renewed while
// it stays open and given back once it is closed. While another computer holds a project that
// is open here, its changed files go up as copies.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json_fwd.hpp>

#include "live/live.hpp"
#include "socle/horloge.hpp"
#include "socle/resultat.hpp"

namespace velk::app {
class Appli;
}

namespace velk::verrou {

// --- Outcome of a take ---

// This computer holds the lock.
struct Pris {
    bool operator==(const Pris&) const = default;
};
// Another computer holds it: its name, the software open there and since when (RFC 3339 as the
// service wrote it, or empty).
struct Ailleurs {
    std::string par;
    std::string logiciel;
    std::string depuis;
    bool operator==(const Ailleurs&) const = default;
};
// The service could not be asked or gave another answer: nothing is blocked.
struct Indisponible {
    std::string message;
    bool operator==(const Indisponible&) const = default;
};
using IssueVerrou = std::variant<Pris, Ailleurs, Indisponible>;

// --- Calls to the lock route ---

// The reply's status and its body read as JSON (null when it is not JSON).
using RetourRequete = std::pair<std::uint16_t, nlohmann::json>;

// One call of "{site}/api/lock/{projet}" with the access token of a session valid 30 s more.
// Fails with "session" without one, with "identifiant invalide" (before any request) for a
// project identifier that is not a service identifier, and with the transport failure's own
// text. Any status comes back as it is; nothing is retried.
boost::asio::awaitable<Resultat<RetourRequete>> requete(app::Appli& appli, std::string projet,
                                                        std::string methode,
                                                        std::optional<nlohmann::json> corps);

// POST {"appareil": nom_du_poste(), "logiciel": logiciel}. A 200 whose "pris" is false and a
// 409 give `Ailleurs` ("quelqu'un", "son logiciel" and no time for what the body lacks); another
// 200 gives `Pris`, recorded in the held locks (and out of the taken-over ones); any other
// status gives `Indisponible` "réponse {}". Each outcome has its journal line.
boost::asio::awaitable<IssueVerrou> prendre(app::Appli& appli, std::string projet,
                                            std::string logiciel);

// --- The two tables (process-wide, each behind its own lock) ---

// Project identifier to the moment (monotonic) this computer last took its lock.
using VerrousTenus = std::unordered_map<std::string, socle::horloge::Instant>;

// Projects open here whose lock another computer holds.
bool repris_ailleurs(std::string_view projet);
void noter_repris_ailleurs(std::string_view projet, bool present);
// Present: held since now (an older moment is replaced); absent: no longer held.
void noter_tenu(std::string_view projet, bool present);
VerrousTenus copie_des_tenus();
bool tenu(const std::string& projet);

// True when the project is not among the open ones and its lock was taken 300 s ago or more.
bool a_rendre(const VerrousTenus::value_type& entree, const std::vector<std::string>& ouverts,
              socle::horloge::Instant maintenant);

// --- Texts ---

// "Ouvert par {par} dans {logiciel} depuis HH h MM", the time shown at `decalage` seconds east
// of UTC; without the time part when `depuis` is not an RFC 3339 date-time.
std::string texte_ouvert_par(std::string_view par, std::string_view logiciel,
                             std::string_view depuis, std::int64_t decalage);
// The same at this computer's current offset (UTC when it cannot be told).
std::string texte_ouvert_par(std::string_view par, std::string_view logiciel,
                             std::string_view depuis);

// This computer's name for the lock owner: the host name without its possessive part (what
// precedes " de ", " d'" or " d’"; what follows "'s " or "’s "), trimmed; "PC" when the name
// cannot be had or nothing is left.
std::string nom_du_poste();
// The rule on a given name; nothing stands for a name that could not be had.
std::string nom_du_poste(const std::optional<std::string>& nom_machine);

// --- The task ---

// Which set Live has open (`live::document_en_cours` in the program).
using SondeLive = std::function<live::DocumentLive()>;

// Forever, a round every 30 s, the first 30 s after the start: records the openings of the
// registered project whose set Live has open and takes its lock; gives back the locks of closed
// projects taken 300 s ago or more (kept while an upload of the project waits or runs); forgets
// the taken-over projects that are closed; renews the held locks every 120 s, and moves those
// answered 409 to the taken-over ones. A set that cannot be told stops takes, give-backs and the
// clean-up, never renewals.
boost::asio::awaitable<void> suivre_verrous(app::Appli& appli);
boost::asio::awaitable<void> suivre_verrous(app::Appli& appli, SondeLive sonde);

} // namespace velk::verrou
