#pragma once
// Local library: its root, the files that record which project lives in which folder, the
// project marker the music software expects, the start-up library jobs, and what the library
// scan shares with the other passes.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <system_error>
#include <unordered_set>
#include <utility>
#include <vector>

#include "socle/resultat.hpp"

namespace velk::app {
class Appli;
}

namespace velk::inventaire {
class Listage;
}
namespace velk::descente {
struct FichierDistant;
}

namespace velk::bibliotheque {

// --- Root, links and integrations ---

// Project identifier, as the service gives it, to the folder that holds the project here (the
// path's bytes: bibliotheque-liens.json and integrer.json keep those that are not UTF-8 by the
// escapes of `chemins::texte_fidele`).
using LiensBibliotheque = std::map<std::string, std::string>;
// Project identifier to a folder outside the library, to be moved into the project's place once
// Live has closed it.
using Integrations = std::map<std::string, std::string>;

inline constexpr std::string_view FICHIER_LIENS = "bibliotheque-liens.json";
inline constexpr std::string_view FICHIER_INTEGRATIONS = "integrer.json";

// Held for one read, change and write of either file, by every writer of them (never across a
// co_await or a journal line). Readers take no lock: writes replace the file by a rename.
inline std::mutex VERROU_FICHIERS;

// <home>/VELK; nothing without a home folder. Creates nothing.
std::optional<std::filesystem::path> racine();

// The links whose folder exists as a folder (links followed). A missing or damaged file, or no
// data folder, gives no link; the file is never changed here.
LiensBibliotheque lire_liens(app::Appli& appli);
// The project's linked folder, when it has one that exists.
std::optional<std::filesystem::path> dossier_lie(app::Appli& appli, const std::string& projet);

// Records (or replaces) the project's link, logs the outcome, and on success gives the folder
// and the project folders below it their marker. A damaged links file is never rewritten.
void relier(app::Appli& appli, const std::string& projet, const std::filesystem::path& dossier);
// Removes the project's link (the file is rewritten even when it had none). Logs nothing.
Resultat<void> delier(app::Appli& appli, const std::string& projet);
// Records that `dossier` is to become the project's library folder, unless it already lies in
// the library root; logs the outcome.
void inscrire_integration(app::Appli& appli, const std::string& projet,
                          const std::filesystem::path& dossier);
// integrer.json as it is; a missing, unreadable or damaged file (or no data folder) reads empty.
Integrations lire_integrations(app::Appli& appli);
// Under the library lock, removes from integrer.json each project still mapped to the folder
// handled (a newer folder recorded meanwhile stays). A file that cannot be read is not written:
// "{} illisible, rien n'est récrit ({})".
Resultat<void> retirer_integrations(app::Appli& appli, const Integrations& faites);

// --- The project marker of Live ---

inline constexpr std::string_view DOSSIER_INFOS_ABLETON = "Ableton Project Info";
inline constexpr std::string_view FICHIER_INFOS_ABLETON = "Project8_1.cfg";

// The fixed 467 bytes of the marker file.
std::string_view contenu_infos_ableton();

// A name with the "als" extension in any ASCII case that is not hidden (no disk access).
bool est_set_visible(const std::filesystem::path& chemin);
// True when the folder has a marker (any ".cfg" entry in its marker folder), or when a file or a
// link stands under the marker folder's name.
bool a_des_infos_ableton(const std::filesystem::path& dossier);
// Gives the folder its marker: true when written, false when there was nothing to do. The file
// goes to a temporary name first, so a failed write never leaves a ".cfg" behind.
std::expected<bool, std::error_code> poser_infos_ableton(const std::filesystem::path& dossier);
// The project folders without a marker strictly below `depart` (a folder holding a set, with no
// marker in it or above it up to `depart`), sorted by path. Links are never followed; hidden,
// work and export folders are not walked into.
std::vector<std::filesystem::path> dossiers_de_sets(const std::filesystem::path& depart);
// Markers for `dossier` when it holds a set, then for the project folders below it; one journal
// line per marker written.
void poser_infos_ableton_partout(app::Appli& appli, const std::filesystem::path& dossier);

// --- Start-up library jobs (blocking pool) ---

inline constexpr std::string_view MARQUE_ACCES_RAPIDE = "acces-rapide.fait";

// Listing step: the next entry that passes `est_set_visible`, as a path.
std::optional<std::filesystem::path> sets_directs(inventaire::Listage& listage);
// For every linked folder: its markers, then one journal line for each set directly in it that
// names sounds found nowhere in the folder's tree.
void verifier_liens(app::Appli& appli);
// Pins the library root in the file manager's side bar once; tried again at each start until
// it succeeds.
void epingler_acces_rapide(app::Appli& appli);
// Copies `source` to `destination` (replacing a file there), creating the destination's folders
// first; the bytes copied.
std::expected<std::uint64_t, std::error_code>
copier_fichier(const std::filesystem::path& destination, const std::filesystem::path& source);

// --- What the library scan shares with the other passes ---

struct SonsManquants {
    std::filesystem::path set;
    std::vector<std::string> noms; // missing sound names, each once, in the set's order
    bool operator==(const SonsManquants&) const = default;
};

// For each readable Live set that names sounds (wav, aif, aiff, flac, mp3, m4a, ogg) present
// neither at `base` joined with their relative path, nor at their path, nor by name key among
// `cles`: the set and those names. Sets naming no missing sound give nothing; unreadable ones
// are skipped.
std::vector<SonsManquants> sons_du_set(const std::vector<std::filesystem::path>& sets,
                                       const std::filesystem::path& base,
                                       const std::unordered_set<std::string>& cles);

// Listing step over a folder that may be missing (no listing: the end at once): the next name,
// its bytes as on the disk, that is not hidden and whose lower-cased text has at least four
// characters and ends with ".als"; nothing at the end.
std::optional<std::string> noms_de_sets(std::optional<inventaire::Listage>& listage);

// A path of folder names, root first.
using CheminDeNoms = std::vector<std::string>;

// Adds a copy of the path's first `n` names to the set (at most all of them).
void noter_chemin_de_noms(std::set<CheminDeNoms>& chemins, const CheminDeNoms& chemin,
                          std::size_t n);

// A project's main Live set by its file name: not a variant, not a name the program made, not
// "(plugins à jour)", and its name key (a final ".als" taken off) does not end with the word
// "live", "reel", "reels" or "old".
bool est_un_set(std::string_view nom);

// True for the file manager's own files: "Icon" followed by a carriage return, and ".DS_Store".
bool fichier_systeme(std::string_view nom);

// Tells from a path relative to the root and a size whether a file is already taken care of.
using DejaConnu = std::function<bool(const std::filesystem::path&, std::uint64_t)>;

// The regular files under `racine` that still need attention, as (path relative to the root,
// size), in the order of the walk: links are not followed, names beginning with "." and the
// names the mirror skips are left out with all they hold, and a file is dropped when `connu`
// knows it or when the service entry at its relative path has its size. An entry that cannot be
// read (gone meanwhile, refused) is passed over and the walk goes on; its path relative to the
// root (empty for the root itself) goes into `illisibles` when given.
std::vector<std::pair<std::filesystem::path, std::uint64_t>>
lister_sons(const std::filesystem::path& racine, const DejaConnu& connu,
            const std::vector<descente::FichierDistant>& fiches,
            std::vector<std::filesystem::path>* illisibles = nullptr);

// The comparison key of a path: `texte::cle_nom` of its text with every "\" turned into "/".
std::string cle_chemin(const std::filesystem::path& chemin);

} // namespace velk::bibliotheque
