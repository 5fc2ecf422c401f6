#pragma once
// The import state: the current import plan and the imports table, which remembers the content
// fingerprint of each file sent from this computer with the identifier the service gave it, kept
// in imports.json.
//
// An import plan says how the audio files of a folder the user chose would go up: one lot per
// project folder found below it, each tied to an existing project of the user (matched by name)
// or to one still to be created, each file marked new, already sent, duplicate or session
// material. The pages show it, the user keeps or drops lots and picks their projects, and the
// validation (veille/importation_validation.hpp) carries it out. There is at most one plan, in
// memory only.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "etat/service.hpp"
#include "socle/resultat.hpp"

namespace velk::app {
class Appli;
}

namespace velk::importation {

// --- The plan ---

// What becomes of one entry of a lot, in this order. The JSON form is the enumerator's name.
enum class SortFichier : std::uint8_t {
    neuf,       // new: queued when the plan is carried out
    dejaenvoye, // the imports table holds its whole content: sent from here before
    doublon,    // the same content as a file met earlier in the same reading; never queued
    session,    // a music program's session material, listed for information; never queued
};
std::string_view texte_sort(SortFichier sort);

// One entry of a lot. Every writer keeps the `chemin` of a lot's entries distinct.
struct FichierPlan {
    std::string chemin; // full path as text; a file whose path is not valid UTF-8 gets no entry
    std::string nom;    // the last component
    // The folder holding it relative to the lot's folder, "/" between components; none directly
    // in the lot's folder, and for session entries.
    std::optional<std::string> sous_dossier;
    std::uint64_t taille = 0;
    std::uint64_t modifie = 0; // whole seconds since 1970 (0 before); 0 for session entries
    SortFichier sort = SortFichier::neuf;
    bool operator==(const FichierPlan&) const = default;
};

// One lot: the files of one project folder and the project they go to. A lot read without a
// matched project is to be created and not kept; with one, kept and not to be created.
struct LotImport {
    std::string id;                     // random UUID v4, unique within the plan
    std::string dossier;                // the lot's folder as text
    std::optional<std::string> artiste; // from the folders above it
    std::string titre;                  // the folder's own name; "" when not valid text
    std::optional<std::string> projet;  // the service project it goes to
    std::optional<std::string> projet_titre;
    bool a_creer = false;              // a project titled after the lot is to be created for it
    bool retenu = false;               // kept for the import
    std::vector<FichierPlan> fichiers; // by sub-folder (none first), then name, in byte order
    bool operator==(const LotImport&) const = default;
};

// The plan of one folder. The counters are set by the reading; the intake of watched folders
// adds to `total_fichiers` and `total_octets` only, and neither adjusting nor carrying the plan
// out changes them.
struct PlanImport {
    std::string racine;                  // the folder read (or the watched folder) as text
    std::vector<LotImport> lots;         // by title in byte order
    std::vector<std::string> exclusions; // one line per file left out or explained
    std::uint64_t total_fichiers = 0;    // entries `neuf`
    std::uint64_t total_octets = 0;      // their bytes
    std::uint64_t deja_envoyes = 0;      // entries `dejaenvoye`
    std::uint64_t doublons = 0;          // entries `doublon`
    std::uint64_t sessions = 0;          // entries `session`
    std::uint64_t sans_projet = 0;       // lots read without a matched project
    bool operator==(const PlanImport&) const = default;
};

// What the table keeps of one upload: the service's file identifier and, when it was known, the
// SHA-256 of the whole content sent. The quick fingerprint that keys the table reads only the
// size and both ends of a file, so only this full one can say that a file is the one sent.
struct Importe {
    std::string fichier;
    std::optional<std::string> contenu;
    bool operator==(const Importe&) const = default;
};

// Quick fingerprint to what was sent under it. Pairs are added or replaced, never removed.
using TableImports = std::unordered_map<std::string, Importe>;

// Managed state, created empty at start. Its two parts have their own locks, never held
// together.
struct Importation {
    // Held only for short work without disk or network: a copy, a replacement, one edit.
    std::mutex verrou_plan;
    std::optional<PlanImport> plan;

    std::mutex verrou_imports;
    TableImports imports;

    // Orders the saves of imports.json: each takes its copy and writes it under this lock, so an
    // older copy never lands after a newer one. Never taken under `verrou_imports`.
    std::mutex verrou_ecriture;
    // imports.json was there at start but could not be read: keep it aside before replacing it.
    bool illisible_a_garder = false; // under verrou_ecriture
};

// The event that carries the whole plan to the pages (payload `json_plan`).
inline constexpr std::string_view EVENEMENT_PLAN = "plan-import";

// The plan's JSON form, the payload of "plan-import" and the reply of the commands that give a
// plan: compact, keys in the order of the records' fields, absent texts as null, `sort` as its
// text. Invalid UTF-8 cannot occur in a plan read here; it would be replaced.
std::string json_plan(const PlanImport& plan);

// A copy of the current plan, or nothing; the plan's lock is held for the copy only.
std::optional<PlanImport> plan_courant(app::Appli& appli);

// Emits "plan-import" with a copy of the current plan taken now; nothing without a plan or a
// shell. A failed emission is ignored.
void annoncer_plan(app::Appli& appli);

// Reads the folder into a new plan and returns it; `projets` are the user's projects, the
// candidates for each lot (an empty list when they could not be listed). Never fails: what
// cannot be read is skipped, and an audio file that is empty or whose path is not valid UTF-8
// is excluded with its line ("{} : fichier vide", "{} : nom de fichier illisible"). Two files
// are duplicates only when their whole contents are equal: the quick fingerprint is confirmed
// by a full SHA-256 of both when they share it. Reads the disk and hashes files: run it on the
// blocking pool. It does not touch the current plan; the caller stores the result.
PlanImport lire_dossier(app::Appli& appli, const std::filesystem::path& dossier,
                        std::span<const service::ProjetDuSite> projets);

// The bound of that reading: a folder as large as a whole disk would keep the page waiting. Past
// it the plan holds what was read and its first exclusion line says that the reading stopped and
// why. Process-wide; tests lower it.
struct BorneLecture {
    std::uint64_t entrees = 200'000;
    std::chrono::steady_clock::duration duree = std::chrono::seconds(5);
};
BorneLecture& borne_lecture();

inline constexpr std::string_view TITRE_CHOIX_DOSSIER = "Quel dossier importer dans VELK ?";

// Asks the user which folder to import (the shell's folder dialog, no start folder) and waits:
// the chosen folder as text (invalid UTF-8 replaced), nothing when cancelled or when the answer
// is no folder of this computer. Blocks: run it on the blocking pool.
std::optional<std::string> choisir_dossier(app::Appli& appli);

// One edit of the lot `lot` of the current plan, under the plan's lock, then "plan-import" with
// the whole plan when there is one (also when no lot has that identifier). `retenu`, when
// given, becomes the lot's. `projet`, when given: a non-empty one becomes the lot's project and
// clears `a_creer`; an empty one clears the project and sets `a_creer` to `creer`; the title
// becomes `projet_titre` (none when not given); a lot left with no project and nothing to create
// is no longer kept. Without `projet`, `projet_titre` and `creer` are ignored.
void ajuster_lot(app::Appli& appli, std::string_view lot, std::optional<bool> retenu,
                 std::optional<std::string> projet, std::optional<std::string> projet_titre,
                 bool creer);

// Orders a lot's entries: those without a sub-folder first, then by sub-folder and by name,
// byte for byte, equal entries keeping their order.
void trier_fichiers(std::vector<FichierPlan>& fichiers);

// --- Intake of watched files ---

// The event that tells the pages a watched file joined the plan: {"nom", "projet_titre"}.
inline constexpr std::string_view EVENEMENT_REPERE = "import-repere";

// One pass of the intake over `recents`: a file that kept the same non-zero size for 3 s is
// handed on once (its key in `vus`): to the lot of its folder in the plan for an import watch,
// else to the upload queue as a spotted entry of the folder's project. A file that cannot be
// read leaves `recents` silently; an empty one waits. Runs on the watcher's thread.
void traiter_recents(app::Appli& appli);

// --- The imports table ---

// imports.json in the data folder (created when missing); nothing without one.
std::optional<std::filesystem::path> chemin_imports(app::Appli& appli);

// True when a file with this quick fingerprint was sent from this computer. It says nothing of
// the middle of the file: never take it as proof that a file was sent (`deja_importe` is).
bool est_importe(app::Appli& appli, std::string_view empreinte);

// True when the file at `chemin`, of quick fingerprint `empreinte`, is whole the content sent
// from here under that fingerprint: its full SHA-256 (read only when the table holds the
// fingerprint with a full one) equals the one kept. Reads the file: not on the async run time.
bool deja_importe(app::Appli& appli, std::string_view empreinte,
                  const std::filesystem::path& chemin);

// Adds or replaces the pair, with the full SHA-256 of what was sent when known, then saves the
// whole table. Never fails towards the caller: a save that fails leaves the pair in memory, and
// the next addition writes the table again.
void noter_import(app::Appli& appli, std::string_view empreinte, std::string_view fichier_id,
                  std::optional<std::string> contenu = std::nullopt);

// Start-up load: the table becomes the content of imports.json. No data folder, no file, or a
// file that cannot be read or is not an object of texts leaves the table empty; a damaged file
// is kept aside before the first addition writes over it.
void recharger(app::Appli& appli);

// The title key by which a file or folder name and a project title are compared: blanks
// collapsed, accents composed, and for a session file name its extension, a trailing " [...]"
// label, a backup ending or a "_02"-style number dropped; then a final " project" or " projet".
// "Chanson (backup).als" gives "Chanson", "Nuit Projet" gives "Nuit", "Chanson.wav" stays.
std::string cle_de_titre(std::string_view nom);
// The same key without the blanks and status marks (U+2705, U+2714, U+FE0F, U+1F504) that end
// it, keyed again: "Nuit ✅" and "Nuit" match. A key made only of them stays as it is.
std::string cle_de_titre_nue(std::string_view titre);
// The title key of the path's last component; "" without one.
std::string cle_du_fichier(const std::filesystem::path& chemin);

// The content of imports.json: one object, indented by two spaces, whose members are
// (fingerprint: identifier) for a pair without a full fingerprint, as earlier versions wrote
// them, and (fingerprint: {"fichier": identifier, "contenu": full SHA-256}) otherwise.
std::string texte_imports(const TableImports& table);
// Reads that content, both forms; a repeated member keeps its last value.
Resultat<TableImports> lire_imports(std::string_view texte);

} // namespace velk::importation
