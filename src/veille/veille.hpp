#pragma once
// Watched folders: the list of watched folders with its file veilles.json, and its JSON form for
// the pages. The audio filter of the folder watcher and of dropped files is in
// veille/veille_audio.hpp.

#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "socle/horloge.hpp"
#include "socle/resultat.hpp"
#include "veille/veille_audio.hpp"

namespace velk::app {
class Appli;
}

namespace velk::veille {

// --- Watched folders ---

// One folder of this computer tied to a project of the service.
struct Veille {
    std::string id;      // random UUID v4, lower-case, made when the folder is added
    std::string dossier; // the folder's bytes as the caller gave it, never made canonical
    std::string projet;
    std::string projet_titre;
    bool pour_import = false; // its new files join the import plan instead of the queue
    bool operator==(const Veille&) const = default;
};

// A file noticed in a watched folder and not yet handed on.
struct FichierRecent {
    std::optional<std::uint64_t> taille; // nothing while just noticed
    socle::horloge::Instant depuis;
};

// Managed state of the watched folders. Three parts, each behind its own lock; code that needs
// two takes `verrou_veilles` before `verrou_vus`. Writing veilles.json holds `verrou_ecriture`
// first, so two saves never write the file at once.
struct Veilles {
    std::mutex verrou_ecriture;
    bool illisible_a_garder = false; // veilles.json was damaged at start: keep it before a write

    std::mutex verrou_veilles;
    std::vector<Veille> veilles; // in the order added or loaded

    std::mutex verrou_vus;
    std::unordered_set<std::string> vus; // keys of files already handed on; only grows

    std::mutex verrou_recents;
    std::unordered_map<std::string, FichierRecent> recents; // memory only
};

inline constexpr std::string_view EVENEMENT_VEILLES = "veilles-changees";

// veilles.json in the data folder (created when missing); nothing without one.
std::optional<std::filesystem::path> chemin_veilles(app::Appli& appli);

// A copy of the list, in its order.
std::vector<Veille> liste(app::Appli& appli);
// The list as the pages receive it (`json_veilles` of a copy taken under the list's lock): the
// payload of "veilles-changees" and the reply of the command that lists the watched folders.
std::string liste_json(app::Appli& appli);

// Writes veilles.json from the current list and seen files; a failed write is said once in the
// journal, until a write succeeds again (`disque::suivre_ecriture`). A file that
// could not be read at start is first kept aside ("veilles.json.illisible"); when that copy
// fails the file is left alone and the save fails.
Resultat<void> enregistrer(app::Appli& appli);

// Fills the list and the seen files from veilles.json (an object {"veilles", "vus"} or the
// array of those two values), dropping the entries whose folder is blank. A missing file leaves
// both empty; a damaged one too, and it is kept aside before the next save writes over it.
void charger(app::Appli& appli);
// One entry of veilles.json: "id", "dossier", "projet", "projet_titre" required texts,
// "pour_import" a boolean, false when absent; "dossier" with the escapes of
// `chemins::texte_fidele` undone.
Resultat<Veille> lire_veille(const nlohmann::json& valeur);

// True for a file that counts in a watched folder: an audio name (`est_audio`) that the scans
// do not skip, under no folder the program made.
bool fichier_a_veiller(const std::filesystem::path& chemin);

// Notes a file in `recents` as just noticed; an entry already there is left as it is (a burst of
// events does not move its `depuis`). A path whose text is not valid UTF-8 is not noted.
void noter_recent(app::Appli& appli, const std::filesystem::path& chemin);
// Notes every file of the folder that counts (`fichier_a_veiller`; links not followed), under
// the lock of `recents` for the whole walk: what a folder held when its watch began.
void reperer_existants(app::Appli& appli, const std::filesystem::path& dossier);

// Watches `dossier` for the project: refused when it is not a folder, when the same folder text
// is already watched, or when it holds or lies in a watched folder (by components). For an
// import watch the audio files already there count as handed on. Saves (outcome ignored) and
// journals; gives the entry added or the refusal's sentence.
Resultat<Veille> ajouter(app::Appli& appli, const std::filesystem::path& dossier,
                         std::string projet, std::string projet_titre, bool pour_import);

// Drops every entry with that identifier, saves (outcome ignored) and emits "veilles-changees"
// with the new list (a failed emission is ignored). An unknown identifier still saves and emits.
void retirer(app::Appli& appli, std::string_view id);

inline constexpr std::string_view TITRE_DEMANDE_DOSSIER = "Quel dossier VELK doit-il veiller ?";

// Asks the user which folder to watch (the shell's folder dialog, no start folder) and waits:
// the chosen folder as text (invalid UTF-8 replaced), nothing when cancelled or when the answer
// is no folder of this computer. It adds nothing. Blocks: run it on the blocking pool.
std::optional<std::string> demander_dossier(app::Appli& appli);

// Appends the compact object {"id","dossier","projet","projet_titre","pour_import"}, the
// folder as readable text (invalid UTF-8 replaced).
void ecrire_veille(const Veille& veille, std::string& sortie);
// The compact array of `ecrire_veille`, in the list's order ("[]" when empty).
std::string json_veilles(const std::vector<Veille>& veilles);

} // namespace velk::veille
