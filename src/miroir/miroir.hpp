#pragma once
// Mirror of local projects: the helpers other subsystems share (session search, pairing of
// walked files, order of the files of a pass, the projects' folders on the service), and the
// program's client of the hosted database's REST interface, which most subsystems use.

#include <nlohmann/json_fwd.hpp>

#include <boost/asio/awaitable.hpp>

#include "etat/session_dossier.hpp"
#include "socle/resultat.hpp"

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

namespace velk::app {
class Appli;
}

namespace velk::miroir {

// --- Pairing by path (the space pass) ---

struct EntreeChemin {
    std::filesystem::path chemin;
    std::uint64_t nombre = 0;
};

struct Apparie {
    std::filesystem::path chemin;
    std::uint64_t nombre = 0;
    std::string valeur;
    bool operator==(const Apparie&) const = default;
};

// The entries whose path text is exactly a key of `valeurs`, with a copy of its value.
std::vector<Apparie>
apparier_par_chemin(const std::vector<EntreeChemin>& entrees,
                    const std::unordered_map<std::string, std::string>& valeurs);

// --- Order of the files of a pass ---

// Sort key of one walked file: brought-back files first, then "En cours", then the ordinary
// ones, then anything under "Fourre-tout"; then folder, name, and sessions before other kinds.
struct CleOrdre {
    bool hors_rapatries = true;
    std::uint8_t rang = 1;
    std::string chemin; // folder relative to the mirrored root, "/" between parts
    std::string nom;
    bool hors_session = true;
    auto operator<=>(const CleOrdre&) const = default;
};

// `rapatries`: path texts of the files brought back from the service. The entry's fields: its
// path, its relative folder text, its file name and its kind text.
CleOrdre cle_d_ordre(const std::unordered_set<std::string>& rapatries,
                     const std::filesystem::path& chemin, std::string_view dossier,
                     std::string_view nom, std::string_view genre);

// --- Rows of the service ---

// Rows of projects with "id" and "folder_id": project identifier to its folder's identifier.
// A row without a text "id" is left out; the later of two rows with the same "id" wins.
std::unordered_map<std::string, std::optional<std::string>>
dossiers_des_projets(const nlohmann::json& lignes);

// --- Hosted database calls ---
//
// These calls never retry, never renew the token, never write a journal line and never change
// the network state: every failure comes back as one French sentence, and callers recognise an
// expired session from the "401" it then carries.

// What one series of database calls needs. Read-only once built; copies may be shared.
struct ContexteRest {
    std::string base;        // "https://<reference>.<database domain>/rest/v1", no trailing "/"
    std::string cle;         // the database's public key, header "apikey"
    std::string jeton;       // the user's access token, header "Authorization: Bearer"
    std::int64_t expire = 0; // when the token ends, Unix seconds
    std::string site;        // the service's site address, for its own routes ("/api/projet")
};

// Query pairs, appended in their order; values in the database's filter syntax ("eq.{}").
using Paires = std::vector<std::pair<std::string, std::string>>;

inline constexpr std::string_view SESSION_EXPIREE =
    "session expirée : reconnecte-toi dans la fenêtre VELK";

// From a session that stays valid at least 300 s more and the database's public key.
boost::asio::awaitable<Resultat<ContexteRest>> contexte_rest(app::Appli& appli);

// POST "{base}/rpc/{procedure}". The first element of a non-empty array reply, else the reply
// itself; a body that is not JSON gives null. Failures: "Le site n'a pas répondu : {}" and
// "{procedure} refusé ({statut}) : {300 first characters of the body}".
boost::asio::awaitable<Resultat<nlohmann::json>> rpc(ContexteRest contexte, std::string procedure,
                                                     nlohmann::json corps);
// The same with the reply whole, an array left as it is.
boost::asio::awaitable<Resultat<nlohmann::json>>
rpc_reponse_entiere(ContexteRest contexte, std::string procedure, nlohmann::json corps);

// GET "{base}/{table}?{pairs}": one page of rows. Failures: "Le site n'a pas répondu : {}",
// "{table} ({statut}) : {300 first characters}", or the JSON reader's word on a body that is
// not an array.
boost::asio::awaitable<Resultat<std::vector<nlohmann::json>>>
lire_table(ContexteRest contexte, std::string table, Paires paires);

// Every matching row, in pages of 1,000 ordered by "id"; a failed page fails the whole read.
boost::asio::awaitable<Resultat<std::vector<nlohmann::json>>>
lire_table_entiere(ContexteRest contexte, std::string table, Paires paires);

// "409 Conflict": the number, a blank and the standard reason phrase, or "<unknown status code>".
std::string statut_lisible(int statut);

// application/x-www-form-urlencoded: ASCII letters, digits and "*-._" kept, a blank as "+",
// every other byte as "%XX".
std::string encoder_formulaire(std::string_view texte);
// The address followed by "?" and the encoded pairs joined by "&" (nothing added without pairs).
std::string avec_requete(std::string adresse, const Paires& paires);

// The first `nombre` characters (UTF-8 code points, not bytes) of the text.
std::string premiers_caracteres(std::string_view texte, std::size_t nombre);

// The service's identifiers are UUIDs (8-4-4-4-12 hexadecimal digits). Only such a text goes
// into a filter or an address, so that nothing read from a file or a reply changes the query.
bool est_identifiant(std::string_view texte);
// "eq." and the identifier, or the refusal "identifiant refusé : « {} »".
Resultat<std::string> filtre_egal(std::string_view identifiant);
// "in.(a,b,…)" of the identifiers, or the refusal of the first one that is not an identifier.
Resultat<std::string> filtre_parmi(const std::vector<std::string>& identifiants);

// --- Folders and projects created on the service ---

// Procedure "creer_dossier_fichiers" {"p_project", "p_nom", "p_parent"}; one more try when the
// failure carries the unique-key code "23505". The new folder's identifier, or the failure
// text, or "pas d'identifiant de dossier".
boost::asio::awaitable<Resultat<std::string>>
creer_dossier_distant(ContexteRest contexte, std::string projet, std::string nom,
                      std::optional<std::string> parent);

// POST "{site}/api/projet" {"titre", "orgId"}: the new project's identifier. A project of that
// title already in the activity is refused with the sentence that asks to link or rename.
boost::asio::awaitable<Resultat<std::string>>
creer_projet_distant(ContexteRest contexte, std::string titre, std::string org);

// --- Mirror states ---

// The mirror state of one activity, kept in "miroir-{org}.json" (and in "miroir.json" when that
// file holds the same activity). Fields in the order of the file's keys.
struct EtatMiroir {
    std::string org;                   // the activity; the key of the state
    std::string racine;                // the mirrored folder, as text
    bool actif = false;                // the mirror of this activity is to run
    std::optional<std::string> arrete; // why the last pass stopped
    std::uint64_t fichiers_total = 0;
    std::uint64_t octets_total = 0;
    std::uint64_t fichiers_faits = 0;
    std::uint64_t octets_faits = 0;
    std::uint8_t passe = 0; // group of the file the pass took last: 1, 2 or 3
    std::uint64_t echecs = 0;
    std::vector<std::string> ranges_ailleurs;
    std::vector<std::string> hors_projet;
    std::vector<std::string> vides; // kept as read
    std::string maj;                // Unix seconds of the last change, as decimal text
    bool operator==(const EtatMiroir&) const = default;
};

// The data folder joined with a file name, after trying to create the folder (a failure to
// create it is not the caller's concern). Nothing without a data folder, and nothing for a name
// that is not one plain file name: activity identifiers come from outside.
std::optional<std::filesystem::path> chemin_donnees(app::Appli& appli, std::string_view nom);

// One state file, read strictly: nothing when it is missing or unreadable, holds more than one
// JSON object, repeats a key, lacks `org`, `racine` or `actif`, or has a value of the wrong type.
// Unknown keys are skipped (and lost at the next save).
std::optional<EtatMiroir> lire_etat(const std::filesystem::path& chemin);
// Writes one state file through "<name>.<pid>" and a rename, one writer per file at a time.
// Failures are dropped.
void ecrire_etat(const std::filesystem::path& chemin, const EtatMiroir& etat);

// Every state of the data folder ("miroir.json", then the "miroir-*.json" files but
// "miroir-a-blanc.json"; the `org` inside a file is its key, the file listed last wins), in the
// byte order of `org`, without the states whose `org` is empty and those whose root lies in
// studio mode's root (`studio::lire_config`, whether studio mode is on or not).
std::vector<EtatMiroir> etats(app::Appli& appli);
// The state of `etats` whose `org` is exactly `org`.
std::optional<EtatMiroir> etat_de_l_activite(app::Appli& appli, std::string_view org);
// Saves the state in its activity's file, and in "miroir.json" when that file reads as the same
// activity. No result: a save that fails is dropped.
void enregistrer_etat(app::Appli& appli, const EtatMiroir& etat);

// Reads the activity's stored state, lets `changer` change it and saves it, as one step for every
// other writer of the activity (a lock per activity, held for the file work only). Nothing is
// changed when no state is stored; gives the state as saved.
std::optional<EtatMiroir> modifier_etat(app::Appli& appli, std::string_view org,
                                        const std::function<void(EtatMiroir&)>& changer);

// The same, from a new state of the activity (every field at its default) when none is stored.
EtatMiroir creer_ou_modifier_etat(app::Appli& appli, std::string_view org,
                                  const std::function<void(EtatMiroir&)>& changer);

// The save of a pass or of one of its jobs, from the copy `tenu` they hold. When the stored state
// has been paused (`actif` false) or moved to another root since, its `actif` and `racine` are
// kept, the rest is written from `tenu`, and `tenu` takes those two values, so that the pass sees
// the change at its next check.
void enregistrer_de_passe(app::Appli& appli, EtatMiroir& tenu);

// True when the path text is the root or lies under it, "/" being the only separator; trailing
// "/" of both are ignored. False without a root or with a root made only of "/".
bool est_dans(std::string_view chemin, std::optional<std::string_view> racine);

// Step over a list of paths: from index `suivant` on, the first path that lies inside the folder
// and is not the folder itself, by whole components; `suivant` then indexes the path after it.
// Null, with `suivant` at the end, when there is none.
const std::filesystem::path* premier_descendant(std::span<const std::filesystem::path> chemins,
                                                const std::filesystem::path& dossier,
                                                std::size_t& suivant);

// --- Names skipped by the walks ---

// True for the names no scan of the program looks at (bytes compared): the file managers' own
// files, "._" companions, Live's temporary folders, downloads in progress and the service's
// versions set beside a file, and the names the program makes itself (`rendu::nom_fabrique`).
bool nom_a_ignorer(std::string_view nom);

// --- Local walk of a mirrored root ---

// A folder's path relative to the mirrored root, each component lower-cased without accents
// (`texte::sans_accents`): folders whose names differ only so share one key.
using CleDossier = std::vector<std::string>;
using ClesDossiers = std::set<CleDossier>;

// One file of a project folder under the root, in walk order. Texts are taken from names with
// invalid UTF-8 replaced by U+FFFD; `chemin` keeps the bytes on disk.
struct FichierMiroir {
    std::filesystem::path chemin;
    std::string dossier; // the folders between the root and the project folder, "/" between them
    std::string projet;  // the project folder's name
    std::vector<std::string> sous_dossiers; // the folders between the project folder and the file
    std::string nom;
    std::string nature;        // `depot::nature_fichier` of the path inside the project folder
    std::uint64_t taille = 0;  // never 0: empty files are not listed
    std::uint64_t modifie = 0; // last write, whole Unix seconds (0 before 1970)
    bool nuage = false;        // the content is still only with a cloud service
    bool operator==(const FichierMiroir&) const = default;
};

struct Parcours {
    std::vector<FichierMiroir> fichiers;
    std::vector<std::filesystem::path> hors_projet; // loose files: in no project folder
};

// Walks the root for its project folders and their files. A folder directly under the root is
// never a project; deeper, a folder is one when its key is in `projets`, is walked into when it
// is in `au_dessus` or is a music program's working folder, and else is one when it directly
// holds a session file. Entries are taken in the byte order of their names; skipped names are
// left out. Links to folders are followed between projects and never inside one; only regular
// files are listed (an empty one only outside projects, and a dangling link there too); a folder
// already on the way down is not entered again. What cannot be read is left out silently.
Parcours parcourir(const std::filesystem::path& racine, const ClesDossiers& projets,
                   const ClesDossiers& au_dessus);

// Every file of one project folder as `parcourir` takes a project's: links inside never
// followed, skipped names left out, empty files too. `dossier` and `projet` are left empty.
std::vector<FichierMiroir> fichiers_du_dossier(const std::filesystem::path& dossier);

// The same-error record of one pass, shared with its jobs.
struct ErreursDeSuite {
    std::string texte;        // signature of the last error
    std::uint32_t nombre = 0; // consecutive errors with that signature
    // The last error as its signature took it, digits kept: what the pause sentence shows, so
    // that "« Projet 8 »" is not shown as "« Projet  »".
    std::string lisible;
};

// Counts one error: its part before the first " : ", with the ASCII digits dropped unless it
// holds "(4" or "(5" (the status of a refusal), cut after 60 characters, is its signature.
void compter_erreur(ErreursDeSuite& erreurs, std::string_view texte);

// --- Error texts ---

// The text cut before the earliest of " [POST ", " [PUT " and " : error " (the whole text when
// none occurs, "" when it begins with one).
std::string raison_courte(std::string_view texte);

// The texts before and after the first " : ", or nothing when it has none.
std::optional<std::pair<std::string, std::string>> couper_au_deux_points(std::string_view texte);

// --- Documents Ableton Live loaded ---

struct DocumentCharge {
    std::string chemin;     // as the log line writes it
    std::int64_t quand = 0; // Unix seconds of the line, never negative
    bool operator==(const DocumentCharge&) const = default;
};

// The "Loading document" lines of the "Log*" files of each folder of
// "Library/Preferences/Ableton" under the home folder, in listing and line order, repeats kept.
// Empty when that folder is absent, as it is on Linux.
std::vector<DocumentCharge> derniers_sets_live();
std::vector<DocumentCharge>
derniers_sets_live(const std::optional<std::filesystem::path>& dossier_personnel);

// One log line: the path after the marker up to the next double quote (or the line's end), with
// the line's first 19 characters read as local date and time at the offset from UTC that holds
// now. Nothing without the marker or without a valid date and time.
std::optional<DocumentCharge> ligne_log_live(std::string_view ligne);

// --- Space freed by the space pass ---

// "place-liberee.json" in the data folder (the folder is not created); nothing without one.
std::optional<std::filesystem::path> chemin_place_liberee(app::Appli& appli);
// Its total {"octets": n}: nothing without a data folder, for a missing, unreadable or non-JSON
// file, or when "octets" is not a non-negative integer that fits 64 bits.
std::optional<std::uint64_t> place_liberee(app::Appli& appli);

// --- The registered folder that holds a path ---

// Of the map's folders that hold `chemin` (`chemins::relatif`: whole components, equal or equal
// without accents), the deepest one with its value; of two equally deep, the one met last.
// Nothing when no folder holds it.
std::optional<std::pair<std::string, std::string>>
entree_englobante(const std::unordered_map<std::string, std::string>& dossiers,
                  const std::filesystem::path& chemin);

} // namespace velk::miroir
