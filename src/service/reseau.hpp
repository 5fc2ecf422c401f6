#pragma once
// The network state, judged from the outcomes of the program's own requests to the service:
// a transport failure marks the network as cut, any answer of the service marks it as back.
// While it is cut the queues wait, a probe asks the site's health route every 15 s, and the
// pages are told through the event "reseau".

#include <atomic>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "socle/horloge.hpp"
#include "socle/http.hpp"
#include "socle/resultat.hpp"

namespace velk::app {
class Appli;
}

namespace velk::reseau {

inline constexpr std::string_view EVENEMENT_RESEAU = "reseau";

// Managed state object: the start of the current cut (monotonic), nothing while online.
struct Reseau {
    std::mutex verrou;
    std::optional<socle::horloge::Instant> coupe_depuis;
    // Checks after a cut still running: whoever ends the application before the process waits
    // for none of them to hold it.
    std::atomic<int> verifications{0};
};

// What the pages see.
struct EtatReseau {
    bool en_ligne = true;
    std::optional<std::uint64_t> coupe_depuis; // whole seconds since the cut started
    bool operator==(const EtatReseau&) const = default;
};

// What one outcome says of the network.
enum class Constat {
    coupe, // the service could not be reached
    joint, // the service answered, or was reached before the failure
    aucun, // the request was cancelled on our side: it says nothing
};

// A response of any status reaches the service. A failure to connect, a time limit and a
// request that could not be sent or whose reply never started cut it; any other failure came
// after the service was reached.
Constat classer(const socle::http::ResultatHttp& issue);

// Hands the outcome of one request to the service to `perdu` or `retrouve`.
void constater(app::Appli& appli, const socle::http::ResultatHttp& issue);
// Records a cut (once: a cut already recorded keeps its start, its line and its event).
void perdu(app::Appli& appli);
// Ends a cut: journal line, event, and the session check after the cut. Costs one lock when
// online.
void retrouve(app::Appli& appli);

bool en_ligne(app::Appli& appli);
EtatReseau etat(app::Appli& appli);
// {"en_ligne":…,"coupe_depuis":…} in this order, compact.
std::string ecrire_etat(const EtatReseau& etat);
// Emits "reseau" with `etat` to every window.
Resultat<void> annoncer(app::Appli& appli, const EtatReseau& etat);

// Logs "réseau : " and the failure; gives the user's sentence "Le site n'a pas répondu.".
std::string noter(app::Appli& appli, const socle::http::ErreurHttp& erreur);

// A cut's length as the journal writes it: "{} secondes", "{} minutes" or "{} heures".
std::string duree_coupure(std::uint64_t secondes);

// The probe: every 15 s (the first 15 s after start), while cut, GET "/api/sante" with 8 s to
// answer. Never ends. Started once by the set-up hook.
boost::asio::awaitable<void> sonder(app::Appli& appli);

// Started by `retrouve`: checks the session again after a cut of `secondes`, tells the pages,
// and reloads the main window's page after a long cut when it is in the background.
boost::asio::awaitable<void> apres_coupure(app::Appli& appli, std::uint64_t secondes);

} // namespace velk::reseau
