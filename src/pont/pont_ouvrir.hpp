#pragma once
// The bridge's opening routes: a project opened in its music software, one of its files opened
// with its default application, its folder shown, and its folder made here from a template.
// Also the pieces the opening decides with: the software the site expects, the session a
// computer imposes for a project, the registered copy of a starred session, and the coded
// refusals the site reads to offer something else.

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json_fwd.hpp>

#include "etat/registre.hpp"
#include "ouvrir/creation.hpp"
#include "plateforme/coquille.hpp"
#include "socle/resultat.hpp"

namespace velk::app {
class Appli;
}

namespace velk::pont {

// --- What an opening decides with ---

// The "logiciel" text of a JSON object body: the display name of the program the site expects.
// Nothing for a body that is not JSON, without the key, or whose value is not a text.
std::optional<std::string> logiciel_demande(std::string_view corps);

// The session path the text of "sessions-imposees.json" imposes for the project: the text must
// be one JSON object of texts, and the path must name an existing file (links followed).
std::optional<std::filesystem::path> session_imposee(std::string_view texte,
                                                     std::string_view projet);

// The registered local copy of service file `fichier` inside `dossier` that is a session and
// exists; of several, the first in path order.
std::optional<std::filesystem::path> fichiers_de_session(const registre::Fichiers& fichiers,
                                                         std::string_view fichier,
                                                         const std::filesystem::path& dossier);

// True as soon as a registered folder of the project holds a session (the registry's folders
// taken in the map's own order).
bool dossier_avec_session(const registre::Registre& registre, std::string_view projet);

// The refusal that says the project opens in another program: "Ce projet est un projet {} : il
// s'ouvre dans {}." and any sentence of that shape.
bool erreur_autre_logiciel(std::string_view phrase);
// The program a refusal says is not installed: what stands between "Ce projet est un projet "
// and the first ", et " followed somewhere by "n'est pas installé".
std::optional<std::string> logiciel_absent(std::string_view phrase);

// The reply of a refused opening: 409 {"code": "autre_logiciel", "erreur"}, 424 {"code":
// "logiciel_absent", "erreur", "logiciel", "proposer": ["pistes", "exports"]}, else 409
// {"erreur"}.
plateforme::ReponseSchema refus_d_ouverture(const app::Appli& appli, const std::string& phrase);

// --- The opening ---

// Brings the project down and gives its folder (ouvrir::ouvrir_projet, session files first).
using DescenteOuverture = std::function<boost::asio::awaitable<Resultat<std::filesystem::path>>(
    app::Appli&, std::string)>;

// Chooses the session (imposed here, linked folder, else brought down; then the starred one,
// the only one, or the one named like the project), checks the program the site expects and the
// one installed here, takes the edit lock and launches the program. The reply's value, or the
// refusal's sentence. The caller holds the project in OuverturesEnCours; `telecharger` stands in
// for the download in tests.
boost::asio::awaitable<Resultat<nlohmann::json>>
ouvrir_dans_logiciel(app::Appli& appli, std::string projet, std::optional<std::string> demande,
                     DescenteOuverture telecharger = {});

// POST /ouvrir-projet/{projet}
boost::asio::awaitable<plateforme::ReponseSchema>
route_ouvrir_projet(app::Appli& appli, plateforme::RequeteSchema requete, std::string projet);
// POST /ouvrir/{fichier}: one file of a project with its default application (never a program).
boost::asio::awaitable<plateforme::ReponseSchema>
route_ouvrir_fichier(app::Appli& appli, plateforme::RequeteSchema requete, std::string fichier);
// GET /finder/{projet}: the project's folder, made when missing, shown in the file manager.
boost::asio::awaitable<plateforme::ReponseSchema>
route_finder(app::Appli& appli, plateforme::RequeteSchema requete, std::string projet);

// --- Creation ---

// What POST /creer-projet/{projet} asks, read leniently (a body that is not JSON asks nothing):
// "titre" and "modele" cut at 200 characters, "logiciel" whole; "" for what is missing or not a
// text.
struct DemandeCreation {
    std::string titre;
    std::string logiciel;
    std::string modele;
    bool operator==(const DemandeCreation&) const = default;
};
DemandeCreation lire_creation(std::string_view corps);

// The creation's answer as the site gets it: 200 and its object, or {"code", "erreur"} with the
// refusal's status (500 when it is not between 100 and 999).
plateforme::ReponseSchema
reponse_creation(const app::Appli& appli,
                 const std::expected<ouvrir::ReponseCreation, ouvrir::EchecCreation>& issue);

// POST /creer-projet-ableton/{projet}: {"titre"}, for Live.
boost::asio::awaitable<plateforme::ReponseSchema>
route_creer_projet_ableton(app::Appli& appli, plateforme::RequeteSchema requete,
                           std::string projet);
// POST /creer-projet/{projet}: {"titre", "logiciel", "modele"}.
boost::asio::awaitable<plateforme::ReponseSchema>
route_creer_projet(app::Appli& appli, plateforme::RequeteSchema requete, std::string projet);

} // namespace velk::pont
