#pragma once
// Activities: the file lists and folder tree of the activity view, the activities the user
// follows with their folders on this computer, and their JSON forms.

#include "activites/dossiers_suivis.hpp"
#include "etat/inventaire.hpp"
#include "socle/resultat.hpp"
#include "suivi/rangement_commun.hpp"

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

namespace velk::app {
class Appli;
}

namespace velk::activite {

// One audio file of a project folder.
struct FichierLocal {
    std::filesystem::path chemin;
    std::string nom;                         // "" when it has none or it is not valid UTF-8
    std::optional<std::string> sous_dossier; // relative to the project folder, "/" between parts
    std::uint64_t taille = 0;
    std::uint64_t modifie = 0; // unix seconds, 0 before 1970
    bool operator==(const FichierLocal&) const = default;
};

// The existing, non-empty files among the found audio files (links followed), with their dates.
// Consumes the list.
std::vector<FichierLocal> fichiers_avec_date(std::vector<inventaire::AudioTrouve> trouves);

// Folder identifier to (parent identifier, name) from rows of file_folders. Rows without a text
// "id" are left out; the name is "Dossier" unless a text; the later of two equal "id" wins.
std::unordered_map<std::string, std::pair<std::optional<std::string>, std::string>>
arbre_dossiers(const nlohmann::json& lignes);

// --- Followed activities ---

// One activity of the user as the pages see it.
struct ActiviteSuivie {
    std::string org;
    std::string nom;
    std::string genre;
    std::string genre_lisible;
    std::string role;
    std::optional<std::string> dossier; // the folder that follows it on this computer
    bool operator==(const ActiviteSuivie&) const = default;
};

// The followed folders themselves (activites.json): activites/dossiers_suivis.hpp.

// Stops following the activity's folder on this computer: its entry leaves activites.json, its
// mirror is switched off, the registry forgets every entry at or under the folder, then the
// journal line and the event "velk-bureau-activites". Nothing on disk is deleted. An activity
// that follows no folder succeeds at once and changes nothing. Fails only when activites.json
// cannot be written, and then nothing has changed.
Resultat<void> oublier_activite(app::Appli& appli, std::string_view org);

// --- The user's activities, and choosing the folder one follows ---

// The French label of an organisation's kind ("solo" gives "artiste"); "activité" for any other
// kind, the letter case counting.
std::string_view genre_lisible(std::string_view genre);

// One membership row of organization_members as an activity: nothing without an embedded
// "organizations" object with a text "id", or when that identifier is already in `vus` (the
// first row of an organisation wins; the identifier joins `vus`). `suivis` gives its folder.
std::optional<ActiviteSuivie> depuis_membre(const nlohmann::json& ligne, std::set<std::string>& vus,
                                            const std::map<std::string, std::string>& suivis);
// The activities of these membership rows, in order; the rows `depuis_membre` rejects are left
// out (with `vus` starting empty: the first row of an organisation wins).
std::vector<ActiviteSuivie> collecter_dossiers(const std::vector<nlohmann::json>& lignes,
                                               const std::map<std::string, std::string>& suivis);

// The user's active memberships, one activity per organisation, sorted by lower-cased name
// (bytes compared; equal names keep the service's order). Fails with the sentences of the
// database reads ("Pas de réseau. Tes activités s'afficheront au retour." among them).
boost::asio::awaitable<Resultat<std::vector<ActiviteSuivie>>> lister(app::Appli& appli);

// Makes `dossier` the folder activity `org` follows, replacing its previous one, after the
// checks that refuse a missing folder or a file, a root, the home folder, its Desktop and
// Documents and what lies inside them, and a folder equal to, inside or holding another
// activity's folder. Then the journal line, one "velk-bureau-activites", and the activity's
// mirror switched on for the folder (`miroir::activer`, whose outcome is not the result's). A
// refusal changes, logs and emits nothing; a failed write changes and emits nothing (the disk error
// has its own journal line). Reads and writes activites.json under `verrou_dossiers_suivis`.
Resultat<void> suivre_dossier(app::Appli& appli, std::string_view org,
                              const std::filesystem::path& dossier);
// The same with the home folder given; nothing skips the checks that need it.
Resultat<void> suivre_dossier(app::Appli& appli, std::string_view org,
                              const std::filesystem::path& dossier,
                              const std::optional<std::filesystem::path>& personnel);

// The shell's folder picker, with no start folder; the chosen folder, or nothing when the user
// cancels or the answer is not a local path. One folder dialog of the program at a time: when
// one is open (the site's bridge included), it comes forward and this gives nothing. Blocks
// until the picker closes: never on the shell's loop thread nor on a worker of a run time.
std::optional<std::filesystem::path> choisir_dossier(app::Appli& appli);

inline constexpr std::string_view TITRE_CHOIX_DOSSIER =
    "Quel dossier contient les sons de cette activité ?";

// --- Where a project sits in the library, after the service's folders ---

// The folder names below the activity's library folder under which the project sits: those of
// its parent project followed by the parent's safe title when the tree holds the parent, else
// its own. Nothing when the tree does not hold the project.
std::optional<std::vector<std::string>> chemin_dossier_site(const rangement::ArbreSite& arbre,
                                                            std::string_view projet);
// "Sortis" or "En cours", then the project's service folders as safe names, leaving out those
// named like either of the two.
std::vector<std::string> composantes_chemin_site(const rangement::ProjetSite& projet);

inline constexpr std::string_view EVENEMENT_ACTIVITES = "velk-bureau-activites";

// Appends the compact object {"org","nom","genre","genre_lisible","role","dossier"} in that
// order, "dossier" null without a folder.
void ecrire_fiche(const ActiviteSuivie& activite, std::string& sortie);
// The same members as a JSON value (written in key order).
nlohmann::json valeur_fiche(const ActiviteSuivie& activite);
// An array of `valeur_fiche`, in the list's order.
nlohmann::json valeurs_fiches(std::vector<ActiviteSuivie> activites);

} // namespace velk::activite
