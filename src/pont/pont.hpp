#pragma once
// The local bridge: the requests the service's site sends to the program through the scheme
// "velk-bureau", the checks of their path, method and origin, the routes they reach, the
// replies and refusals, and the journal line of each request. Also the settings the site
// changes through it.
//
// Only the site in the main window may use it: every route but the paint signal needs the
// request's Origin to be the site's own, byte for byte (appli.reglages().adresse_site).

#include <cstddef>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "plateforme/coquille.hpp"
#include "socle/resultat.hpp"

namespace velk::app {
class Appli;
}

namespace velk::pont {

// --- Requests ---

// Checks, routes and answers one request; always gives a reply, and journals every request but
// the successful reads whose method is exactly "GET".
boost::asio::awaitable<plateforme::ReponseSchema> traiter(app::Appli& appli,
                                                          plateforme::RequeteSchema requete);

// The task that serves one request: the reply of `traitement` handed to the responder. The
// entry starts one per request on the shell's run time, so none waits behind another.
using Traitement = std::function<boost::asio::awaitable<plateforme::ReponseSchema>(
    app::Appli&, plateforme::RequeteSchema)>;
boost::asio::awaitable<void> servir(app::Appli& appli, plateforme::RequeteSchema requete,
                                    plateforme::Repondeur repondeur,
                                    Traitement traitement = traiter);

// The path of an address as the routes read it: cut at the first "?" or "#", what follows the
// first "://", split on "/" without empty pieces, a first piece "localhost" or
// "velk-bureau.localhost" (any case) dropped, each piece percent-decoded ("" when the bytes are
// not UTF-8). No "://": no segments.
std::vector<std::string> segments(std::string_view adresse);

// A UUID in text form: 36 characters, "-" at the 9th, 14th, 19th and 24th, hexadecimal digits
// of either case elsewhere.
bool est_identifiant(std::string_view texte);

// The request's first Origin header when every byte of it is a tab or lies in 0x20-0x7E.
std::optional<std::string> origine_gardee(const plateforme::RequeteSchema& requete);

// "{method} {path}{query} depuis {origin}", the first half of the request's journal line.
std::string ligne_demande(std::string_view methode, std::string_view adresse,
                          const std::optional<std::string>& origine);

// --- Replies ---

// Every reply of the bridge: "Cache-Control" and "Vary", the CORS headers for the site when
// asked, and the value as compact JSON with its keys in byte order ("Content-Type" then).
// Without a value the body is empty. A value that cannot be written (text that is not UTF-8)
// gives 500 with no header and an empty body.
plateforme::ReponseSchema repondre(const app::Appli& appli, int statut,
                                   const std::optional<nlohmann::json>& valeur, bool cors);
// An error reply: {"erreur": phrase}.
plateforme::ReponseSchema refuser(const app::Appli& appli, int statut, std::string_view phrase,
                                  bool cors);

inline constexpr std::string_view PHRASE_METHODE = "Le pont VELK ne répond qu'aux lectures.";
inline constexpr std::string_view PHRASE_INCONNUE = "Le pont VELK ne connaît pas cette demande.";
// "Le pont VELK n'est offert qu'à {host of the site}."
std::string phrase_origine(const app::Appli& appli);

// --- Routes ---

enum class Methode { get, post };

// One route with a body: its method, its path (PLACE_IDENTIFIANT where an identifier goes), and
// the body, given the identifier of the path ("" without one).
inline constexpr std::string_view PLACE_IDENTIFIANT = "{}";
using CorpsRoute = boost::asio::awaitable<plateforme::ReponseSchema> (*)(
    app::Appli& appli, plateforme::RequeteSchema requete, std::string identifiant);
struct Route {
    Methode methode;
    std::vector<std::string_view> chemin;
    CorpsRoute corps;
};

// The routes in the order of the bridge's table.
std::span<const Route> routes();

// What a path and a method find in the table.
struct RouteTrouvee {
    const Route* route;
    std::string identifiant;
};
struct MethodeRefusee {};
struct CheminInconnu {};
using Correspondance = std::variant<RouteTrouvee, MethodeRefusee, CheminInconnu>;
Correspondance trouver(std::span<const Route> table, const std::vector<std::string>& chemin,
                       Methode methode);

// --- Route bodies' readers ---

// The body of "navigateur": {"url": an absolute address of a video of the video service}; gives
// the address with its scheme and host in lower case, or the refusal's sentence.
Resultat<std::string> lire_navigation(app::Appli& appli, std::string_view corps);

// The body of the routes that send local files to a project: {"projet": an identifier,
// "titre": the project's title}. An empty body counts as {}. "projet" is kept only when it is an
// identifier, and is required when `projet_requis`; "titre" is "" unless a text, cut at 200
// characters.
struct Titre {
    std::optional<std::string> projet;
    std::string titre;
};
Resultat<Titre> lire_titre(std::string_view corps, bool projet_requis);

// The body of "choisir-dossier": {"pour": "activite", "org"} for the folder an activity follows
// here, {"pour": "veille", "projet", "titre"?} for a project's watched folder.
struct ChoixActivite {
    std::string org;
};
struct ChoixVeille {
    std::string projet;
    std::string titre; // "" unless a text, cut at 200 characters
};
using ChoixDossier = std::variant<ChoixActivite, ChoixVeille>;
Resultat<ChoixDossier> lire_choix_dossier(std::string_view corps);

// --- Folder picker ---

// The shell's folder dialog with that title and no start folder (`choisir_dossier_bloquant`) on
// the blocking pool, awaited; the chosen local folder, or nothing (cancelled, an address that is
// not of this computer, or a picker that failed).
// One at a time: while the bridge's dialog is open, another request opens none, brings the open
// one forward and is told so (`deja_ouvert`).
struct DossierChoisi {
    std::optional<std::filesystem::path> dossier;
    bool deja_ouvert = false;
};
boost::asio::awaitable<DossierChoisi> choisir_dossier(app::Appli& appli, std::string titre);
// Blocking: the shell's folder dialog with that title and no start folder, waited for
// (`plateforme::attendre_dossier_local`); the chosen local folder, or nothing when cancelled or
// given as an address that names no local path. Never on the shell's event loop.
std::optional<std::filesystem::path> choisir_dossier_bloquant(app::Appli& appli, std::string titre);

// The answer to a request made while the folder dialog is open.
inline constexpr std::string_view PHRASE_CHOIX_OUVERT =
    "Le choix d'un dossier est déjà ouvert : il est revenu devant.";

// --- Settings ---

// Start the program when the user opens a session, or not.
struct DemarrageSession {
    bool actif = false;
};
// Stop following that activity's folder on this computer.
struct OublierActivite {
    std::string org;
};
// Stop watching that watched folder.
struct RetirerVeille {
    std::string id;
};

using Reglage = std::variant<DemarrageSession, OublierActivite, RetirerVeille>;

// The body of POST /reglages: an object of "demarrage_session", "oublier_activite" and
// "retirer_veille", read in that (byte) order, the last of a repeated key counting.
Resultat<std::vector<Reglage>> lire_reglages(std::string_view corps);

// The settings as the site shows them: the activities (those of activites.json, short, when
// they cannot be listed), the autostart state, the watched folders, the uploads' pause, the
// version. Waits for the service; never fails.
boost::asio::awaitable<nlohmann::json> reglages_json(app::Appli& appli);
// One followed folder of activites.json as a short activity {"org", "dossier"}.
nlohmann::json ligne_dossier(const std::pair<const std::string, std::string>& suivi);

// Applies the items in order and stops at the first that fails, whose user text is the result;
// the items before it stay applied. Runs on the caller's thread and may block on the disk and
// on the registry's locks.
Resultat<void> appliquer_reglages(app::Appli& appli, const std::vector<Reglage>& reglages);

} // namespace velk::pont
