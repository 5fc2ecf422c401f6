#pragma once
// The registry of local projects and files (dossier.json): which local folders hold which
// service projects, and which local files stand for which service files.
//
// One shared, read-only snapshot per application, handed out by `lire`. Every change goes
// through `modifier` (or an operation built on it): the change is made in memory at once, and
// the writer thread "velk-registre" puts the whole registry on disk a short while later.

#include "socle/resultat.hpp"

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

namespace velk::app {
class Appli;
}

namespace velk::registre {

// What is known of one local file on the service.
struct Fiche {
    std::string fichier; // the file record's identifier on the service
    std::string projet;  // the service project it belongs to
    std::uint32_t version = 0;
    std::string empreinte; // `empreinte::calculer` of the local file; empty when unknown
    std::uint64_t taille = 0;
    std::uint64_t modifie = 0; // whole seconds since 1970 (0 for an earlier time)
    std::string origine;       // "poste" (uploaded from here) or "site" (brought down)
    bool operator==(const Fiche&) const = default;
};

using Projets = std::unordered_map<std::string, std::string>;
using Fichiers = std::unordered_map<std::string, Fiche>;

struct Registre {
    Projets projets;   // folder path's key (`cle_de`) -> service project identifier
    Fichiers fichiers; // file path's key (`cle_de`) -> what the service knows of it
    // Memory only: dossier.json existed, could not be read and is too large to be a slip. Such
    // a registry is served (empty) but never written over the file.
    bool illisible = false;
    bool operator==(const Registre&) const = default;
};

// A snapshot: readers may keep it as long as they like; later changes never alter it.
using Instantane = std::shared_ptr<const Registre>;

// --- The file ---

// The bytes of dossier.json for this registry (the `illisible` mark is never written).
std::string encoder(const Registre& registre);
// The same in place of what `sortie` holds, reusing its memory: a large registry is written
// again and again.
void encoder(const Registre& registre, std::string& sortie);
// Strict reading of dossier.json's bytes; the error says what was refused (it is not shown).
Resultat<Registre> decoder(std::string_view octets);

// The key of a path: its bytes exactly, nothing normalised (not letter case, not Unicode form,
// not separators), so that two spellings are two keys and a name that is not UTF-8 keeps its own
// key; for a UTF-8 path it is its text. `std::filesystem::path(key)` is the path again. A key is
// not always valid UTF-8: a text shown to the user or sent out is `chemins::texte_de` of it, and
// dossier.json writes its other bytes with the escape of `chemins::texte_fidele`, which the
// reader undoes (a file written before that escape holds none and reads as it always did).
std::string cle_de(const std::filesystem::path& chemin);

// --- Reading ---

// The first registered path that lies in `dossier` (or is it), by whole components: the project
// folders first, then the files, each in its map's order. Nothing when none does.
std::optional<std::string> contient_chemin(const Registre& registre,
                                           const std::filesystem::path& dossier);

// The current registry. Never fails (an empty registry stands for every failure); reads
// dossier.json again only when the file changed on disk. May pause the calling thread while
// the file stays unreadable (five short pauses at worst).
Instantane lire(app::Appli& appli);

// --- Changes ---

// The registry's modification lock. Passes that must keep the registry still across several
// steps hold it and use the `modifier` form that takes their lock.
std::mutex& VERROU(app::Appli& appli);

// Set when a folder link is new or changed; cleared by the library task once it has rewritten
// the library tree.
std::atomic<bool>& ARBRE_A_REFAIRE(app::Appli& appli);

// The modification protocol: `changement` edits the live registry in place (a copy when a
// reader still holds the snapshot) and answers whether the change counts (then the writer is
// woken). False when the change was dropped (no data folder, registry never read).
// Must not be called while holding `VERROU` (use the next form) nor from `changement`.
bool modifier(app::Appli& appli, const std::function<bool(Registre&)>& changement);
// The same for a caller that already holds `VERROU(appli)` through `verrou`.
bool modifier(std::unique_lock<std::mutex>& verrou, app::Appli& appli,
              const std::function<bool(Registre&)>& changement);

// Queues a file record; invisible to `lire` until the queue is applied, which happens by itself
// every 200 records (callers apply it at the end of their batch).
void noter_fichier(app::Appli& appli, const std::filesystem::path& chemin, std::string fichier,
                   std::string projet, std::uint32_t version, std::string empreinte,
                   std::uint64_t taille, std::uint64_t modifie, std::string origine);
void noter_fiche(app::Appli& appli, const std::filesystem::path& chemin, Fiche fiche);

// Moves every queued record into `fichiers`, in the order noted (the last one of a path wins).
// Must not be called while holding `VERROU`.
void appliquer_en_attente(app::Appli& appli);

// Records that a folder holds a service project. Refused (with a journal line) for a folder in
// or under a folder the program makes itself (exports, renders, its trash). True when the
// registry holds the link afterwards (new, changed or already there); false when it was refused
// or dropped (no data folder, registry never read).
bool lier_dossier(app::Appli& appli, const std::filesystem::path& dossier, std::string_view projet);

// Forgets the folder and every key under it (component by component: "/a" does not cover
// "/ab"). The writer is woken when something went, or always with `reveiller_toujours` (the
// forgetting of an activity asks for that).
void oublier_sous(app::Appli& appli, const std::filesystem::path& dossier,
                  bool reveiller_toujours = false);

// After a folder was renamed or moved on disk: re-keys everything at or under `ancien`.
void deplacer(app::Appli& appli, const std::filesystem::path& ancien,
              const std::filesystem::path& nouveau);

// The new key of `cle` once `ancien` became `nouveau`, or nothing when the key (trailing
// separators aside) is not `ancien` nor under it.
std::optional<std::string> changer_prefixe(const std::filesystem::path& ancien,
                                           const std::filesystem::path& nouveau,
                                           std::string_view cle);

// Merges entries a pass found (`candidats`) that differ from what it saw (`vu`, the snapshot it
// compared with, released here) and still exist on disk.
void fusionner(app::Appli& appli, Instantane vu, Registre candidats);

// The entries of `autres` to copy into `fichiers`: those it lacks or holds with another record,
// whose path still exists on this computer (a link counts, even when its target is gone).
std::vector<std::pair<std::string, Fiche>> copier_nouvelles_entrees(const Fichiers& fichiers,
                                                                    Fichiers autres);

// The folder of a project on this computer: at most one entry, project -> folder. A folder
// holding something comes before an empty or unlistable one, then path text order.
std::map<std::string, std::filesystem::path> dossiers_du_projet(const Projets& projets,
                                                                std::string_view projet);

// --- The writer ---

class Ecrivain;

// The writer state of this application, or nothing until the first change of the run.
std::shared_ptr<Ecrivain> ECRIVAIN(app::Appli& appli);

// Creates the writer state (once per application: a later call gives the same state) and starts
// its thread "velk-registre". `journal` receives the writer's journal lines.
std::shared_ptr<Ecrivain> demarrer_ecrivain(app::Appli& appli, std::filesystem::path chemin,
                                            std::function<void(std::string_view)> journal);

// Asks for a write a little later. Never blocks; a request already waiting absorbs this one.
void reveiller(Ecrivain& ecrivain);

// Writes the current registry now (on the caller's thread), unless it must not be written.
void ecrire(Ecrivain& ecrivain);

// At exit and before an update restart: applies the queue and writes at once. Does nothing when
// nothing changed the registry in this run or the data folder is gone.
void ecrire_avant_sortie(app::Appli& appli);

} // namespace velk::registre
