#pragma once
// The activity tree: every project of one activity, in its followed folder on this computer, on
// the service or both, with the state of each of its files; and the per-file states themselves,
// which decide which local file is which service file.

#include "activites/activite.hpp"
#include "etat/registre.hpp"
#include "socle/resultat.hpp"

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

namespace velk::app {
class Appli;
}
namespace velk::dossier {
class AccesBase;
}

namespace velk::activite {

// --- Per-file states ---

// In this order: the order is the code.
enum class EtatFichierActivite : std::uint8_t {
    suivi,
    envoye,
    a_envoyer,
    a_recevoir,
    modifie,
    conflit,
    hors_site,
};

// The name replies and counts use ("a_envoyer").
std::string_view nom_etat(EtatFichierActivite etat);
// The text shown to the user ("à envoyer").
std::string_view texte_etat(EtatFichierActivite etat);

// One file of a project on the service.
struct FichierSite {
    std::string id;
    std::string nom;
    std::optional<std::string> sous_dossier; // relative to the project, "/" between names
    std::optional<std::string> empreinte;    // of the chosen version
    std::uint64_t taille = 0;                // of the chosen version
    std::int32_t version = 1;                // the file's current version number
    bool operator==(const FichierSite&) const = default;
};

// One file line of a project.
struct FichierActivite {
    std::string nom;
    std::optional<std::string> sous_dossier;
    std::optional<std::string> chemin;  // the local path as text; none for a service-only file
    std::optional<std::string> fichier; // the linked service file; none only for a_envoyer
    std::string etat_lisible;
    std::uint64_t taille = 0; // local size, or the service's for a service-only file
    EtatFichierActivite etat = EtatFichierActivite::a_envoyer;
    // Why the mirror leaves this local file here, when it does (it lies in no project folder).
    std::optional<std::string> raison = std::nullopt;
    bool operator==(const FichierActivite&) const = default;
};

// The audio files of a project folder, in walk order, with their size and time (empty files and
// files whose metadata cannot be read are left out).
std::vector<FichierLocal> fichiers_locaux(const std::filesystem::path& projet);

// The local file's fingerprint, computed from its content; nothing when it cannot be read.
std::optional<std::string> empreinte_locale(const FichierLocal& fichier);
// How many times `empreinte_locale` was asked, in this process: what the tree had to read.
std::uint64_t empreintes_lues();
// True when a file with this fingerprint was sent from this computer (the imports table).
bool empreinte_postee(app::Appli& appli, std::string_view empreinte);

// Both files sit at the same place: the same sub-folder (or none) and the same name, each
// compared in full Unicode lower case.
bool meme_place(const std::optional<std::string>& sous_dossier_a, std::string_view nom_a,
                const std::optional<std::string>& sous_dossier_b, std::string_view nom_b);

using FonctionEmpreinte = std::function<std::optional<std::string>(const FichierLocal&)>;
using TestPostee = std::function<bool(std::string_view empreinte)>;

struct EtatsDesFichiers {
    std::vector<FichierActivite> lignes;
    // Local files recognised as service files that the registry did not know, keyed by path
    // text: the caller adds them to its working copy at once.
    std::vector<std::pair<std::string, registre::Fiche>> nouvelles;
};

// Pairs the local files of project `projet` with its service files and gives every file its
// state. `registre` is the caller's working copy, only read here. A local file whose registry
// entry matches its size and time is never read; the other fingerprints come from `empreinte`.
// A local path that is not valid UTF-8 is neither looked up in the registry nor recorded: its
// text could not name it again. Lines are sorted by sub-folder, then lower-cased name.
EtatsDesFichiers etats_des_fichiers(std::string_view projet,
                                    const std::vector<FichierLocal>& locaux,
                                    const std::vector<FichierSite>& site,
                                    const registre::Fichiers& registre,
                                    const FonctionEmpreinte& empreinte, const TestPostee& postee);

// Serialised state name to its number of lines; a state without lines has no key.
std::map<std::string, std::size_t> compter_par_etat(const std::vector<FichierActivite>& lignes);

// The lines of a folder that no service project matches: every file "à envoyer".
std::vector<FichierActivite> lignes_a_envoyer(const std::vector<FichierLocal>& fichiers);

// --- The service side of a project ---

using CarteDossiers =
    std::unordered_map<std::string, std::pair<std::optional<std::string>, std::string>>;

// A name that holds "/" is split at its last one: what follows is the name, what precedes
// extends the sub-folder. A name without one, or ending with one, is kept as it is.
std::pair<std::string, std::optional<std::string>>
separer_chemin(std::string nom, std::optional<std::string> sous_dossier);

// One row of files, with its embedded versions, as a service file; nothing without a text "id".
// At most the 32 folders nearest to the file make its sub-folder.
std::optional<FichierSite> fichier_du_site(const nlohmann::json& ligne,
                                           const CarteDossiers& dossiers);
// The service files of these rows, in order; the rows `fichier_du_site` rejects are left out.
std::vector<FichierSite> collecter_fichiers(const std::vector<nlohmann::json>& lignes,
                                            const CarteDossiers& dossiers);

// Every file of the project on the service, read in pages (its folders, then its live files).
boost::asio::awaitable<Resultat<std::vector<FichierSite>>>
fichiers_du_projet(app::Appli& appli, dossier::AccesBase acces, std::string projet);

// --- The tree ---

struct ProjetActivite {
    std::string titre;
    std::vector<FichierActivite> fichiers;
    std::optional<std::string> id;
    std::optional<std::string> slug;
    std::optional<std::string> artiste;
    std::optional<std::string> chemin;
    std::map<std::string, std::size_t> comptes;
    std::uint64_t pistes_site = 0;
    bool present = false;
    bool garde = false;
    bool operator==(const ProjetActivite&) const = default;
};

struct ArbreActivite {
    ActiviteSuivie activite;
    std::vector<ProjetActivite> projets;
    bool borne = false; // the service listed 1,000 projects or more: the list may be incomplete
};

inline constexpr std::string_view ACTIVITE_INCONNUE = "Cette activité n'est pas dans ta liste.";
// A local file that the mirror leaves where it is: it lies in no project folder.
inline constexpr std::string_view RAISON_HORS_PROJET =
    "pas envoyé : hors d'un dossier de projet (range-le dans « En cours » avec sa session)";

// The tree of activity `org`: its local folders matched with its service projects, filtered by
// `recherche` when given and restricted to project `projet` when given. Once complete, the
// registry learns the folders and files recognised on the way; a failed tree teaches it nothing.
boost::asio::awaitable<Resultat<ArbreActivite>> arbre(app::Appli& appli, std::string org,
                                                      std::optional<std::string> recherche,
                                                      std::optional<std::string> projet);

// The page command's reply: {"activite", "projets", "borne"}, the projects' and files' keys in
// their declared order.
std::string json_arbre(const ArbreActivite& arbre);

} // namespace velk::activite
