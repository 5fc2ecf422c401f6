#pragma once
// The import plan: how the audio files of a folder the user chose would go up, one lot per
// project folder found below it, each tied to an existing project of the user (matched by name)
// or to one still to be created, each file marked new, already sent, duplicate or session
// material. The pages show it, the user keeps or drops lots and picks their projects, and the
// validation (veille/importation_validation.hpp) carries it out. There is at most one plan, in
// memory only. Its records, the managed state and the imports table are in
// veille/importation_etat.hpp, the title keys in veille/importation_cles.hpp.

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
#include "veille/importation_cles.hpp"
#include "veille/importation_etat.hpp"

namespace velk::app {
class Appli;
}

namespace velk::importation {

// --- The plan (its records: veille/importation_etat.hpp) ---

std::string_view texte_sort(SortFichier sort);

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

// --- The imports table (veille/importation_etat.hpp) ---

// True when the file at `chemin`, of quick fingerprint `empreinte`, is whole the content sent
// from here under that fingerprint: its full SHA-256 (read only when the table holds the
// fingerprint with a full one) equals the one kept. Reads the file: not on the async run time.
bool deja_importe(app::Appli& appli, std::string_view empreinte,
                  const std::filesystem::path& chemin);

} // namespace velk::importation
