#pragma once
// The import state: the current import plan and the imports table, which remembers the content
// fingerprint of each file sent from this computer with the identifier the service gave it, kept
// in imports.json.

#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "socle/resultat.hpp"

namespace velk::app {
class Appli;
}

namespace velk::importation {

// The import plan of a folder. Placeholder: the reading of a folder into a plan is not written
// yet, so no plan is ever made and `Importation::plan` stays empty.
struct PlanImport {};

// Fingerprint to the service's file identifier. Pairs are added or replaced, never removed.
using TableImports = std::unordered_map<std::string, std::string>;

// Managed state, created empty at start. Its two parts have their own locks, never held
// together.
struct Importation {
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

// imports.json in the data folder (created when missing); nothing without one.
std::optional<std::filesystem::path> chemin_imports(app::Appli& appli);

// True when a file with this content was already sent from this computer.
bool est_importe(app::Appli& appli, std::string_view empreinte);

// Adds or replaces the pair, then saves the whole table. Never fails towards the caller: a save
// that fails leaves the pair in memory, and the next addition writes the table again.
void noter_import(app::Appli& appli, std::string_view empreinte, std::string_view fichier_id);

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

// The content of imports.json: one object (fingerprint: identifier), indented by two spaces.
std::string texte_imports(const TableImports& table);
// Reads that content; a repeated member keeps its last value.
Resultat<TableImports> lire_imports(std::string_view texte);

} // namespace velk::importation
