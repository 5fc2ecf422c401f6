#pragma once
// The import state shared with the uploads and the activities: the records of an import plan,
// the managed state that holds the current plan, and the imports table, which remembers the
// content fingerprint of each file sent from this computer with the identifier the service gave
// it, kept in imports.json. What reads, edits and carries out a plan is in veille/importation.hpp.

#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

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

// --- The imports table ---

// imports.json in the data folder (created when missing); nothing without one.
std::optional<std::filesystem::path> chemin_imports(app::Appli& appli);

// True when a file with this quick fingerprint was sent from this computer. It says nothing of
// the middle of the file: never take it as proof that a file was sent (`deja_importe` is).
bool est_importe(app::Appli& appli, std::string_view empreinte);

// Adds or replaces the pair, with the full SHA-256 of what was sent when known, then saves the
// whole table. Never fails towards the caller: a save that fails leaves the pair in memory, and
// the next addition writes the table again.
void noter_import(app::Appli& appli, std::string_view empreinte, std::string_view fichier_id,
                  std::optional<std::string> contenu = std::nullopt);

// Start-up load: the table becomes the content of imports.json. No data folder, no file, or a
// file that cannot be read or is not an object of texts leaves the table empty; a damaged file
// is kept aside before the first addition writes over it.
void recharger(app::Appli& appli);

// The content of imports.json: one object, indented by two spaces, whose members are
// (fingerprint: identifier) for a pair without a full fingerprint, as earlier versions wrote
// them, and (fingerprint: {"fichier": identifier, "contenu": full SHA-256}) otherwise.
std::string texte_imports(const TableImports& table);
// Reads that content, both forms; a repeated member keeps its last value.
Resultat<TableImports> lire_imports(std::string_view texte);

} // namespace velk::importation
