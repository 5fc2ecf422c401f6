#pragma once
// Following the disk: what the user renames, moves, deletes and edits in a followed activity
// folder reaches the service. One watch thread per followed folder gathers the changed paths
// into batches; each batch is sorted (vanished, new, changed, and the pairs of a rename or a
// move), then replayed on the service, the batches of one folder one after another.

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "etat/registre.hpp"
#include "socle/horloge.hpp"
#include "socle/resultat.hpp"
#include "suivi/suivi_mac_controle.hpp"

namespace velk::app {
class Appli;
}
namespace velk::miroir {
struct ContexteRest;
}

namespace velk::suivi_mac {

// --- Watch threads ---

// A batch closes this long after its first path, at the earliest,
inline constexpr auto ATTENTE_LOT = std::chrono::seconds(5);
// once its folder has had no event for this long,
inline constexpr auto CALME_LOT = std::chrono::seconds(2);
// and this long after its first path at the latest, even while events keep coming.
inline constexpr auto PLAFOND_LOT = std::chrono::seconds(60);
// The deletion breaker: this many deletions in one batch send nothing.
inline constexpr std::size_t DISJONCTEUR = 21;
// The title of the notification of a batch the breaker held.
inline constexpr std::string_view TITRE_DISJONCTEUR = "Suppressions gardées sur le site";

// The folders for which a watch thread runs: `RACINES_SUIVIES` (suivi/suivi_mac_controle.hpp).

// The label of the watch threads that follow where the program keeps linked projects outside
// the followed folders: the library, and a linked folder outside it.
inline constexpr std::string_view ORG_BIBLIOTHEQUE = "bibliothèque";

// Follows the library's root, when it exists, and every linked project folder (library links
// and registered project folders) that neither it nor a followed folder holds: their renames,
// moves and deletions reach the service by the same roads as in a followed folder.
void suivre_bibliotheque(app::Appli& appli);

// Starts the watch thread of `racine` unless one was started for a folder of the same
// components (a trailing separator makes no difference; letter case does).
Resultat<void> lancer_fil_suivi(app::Appli& appli, std::string_view org,
                                const std::filesystem::path& racine);

// What a watch thread does with a batch once it has closed.
using RemiseLot = std::function<void(std::vector<std::filesystem::path>)>;

// Body of the watch thread of one followed folder: watches it recursively, gathers the changed
// paths under it, and hands each batch over once 5 s have passed since its first path and the
// folder has been quiet for 2 s (or a minute has passed), and the hold of `reporter_controle` is
// not ahead. A folder lost (unmounted, moved, removed), or that cannot be watched when the
// thread starts (not there yet), is said once and looked for every 10 s; once it can be read it
// is watched, and what changed meanwhile is its next batch. Returns when the watcher stops, when
// the system gives none, or when `arret` is asked. Without `remise`, batches go to
// `confier_lot`. The first batch holds what changed in the folder's linked projects before the
// watch began (with the batches an earlier run saved); `pret` is called once the folder is
// watched and that batch is made, or once it is said not there and looked for.
void guetter_racine(app::Appli& appli, std::string org, std::filesystem::path racine,
                    std::stop_token arret, RemiseLot remise = {}, std::function<void()> pret = {});

// Queues a batch of the folder behind the ones still being replayed, and starts the task that
// replays the folder's batches in order (`tache_lot` each) when none runs.
void confier_lot(app::Appli& appli, std::string org, std::filesystem::path racine,
                 std::vector<std::filesystem::path> chemins);

// The batches not yet replayed to their end: those a watch thread holds open, those queued, and
// the one being replayed, of every followed folder; a watch thread not yet watching counts as
// one.
std::size_t lots_en_cours(app::Appli& appli);

// Nothing of the disk's or the service's changes is on its way: no batch open, queued or being
// replayed, no mirror loop, no download pass, no upload running, no upload waiting in the queue.
// What a caller checks before it compares the disk with the service.
bool au_calme(app::Appli& appli);

// "a-jeter.jsonl" in the data folder, without creating it; nothing without a data folder.
std::optional<std::filesystem::path> chemin_a_jeter(app::Appli& appli);

// True while the activity's mirror state has `racine` as its folder and is either switched on or
// still on the folder the activity follows here.
bool racine_suivie(app::Appli& appli, std::string_view org, const std::filesystem::path& racine);

// --- Lookups ---

// Among the registered project folders that hold `chemin` (whole components), the one of the
// longest text, with its project.
std::optional<std::pair<std::filesystem::path, std::string>>
projet_du_chemin(const registre::Projets& projets, const std::filesystem::path& chemin);

// Among the followed folders that hold `chemin` (whole components, exact), the one of the
// longest path, with its text.
std::optional<std::pair<std::filesystem::path, std::string>>
suivi_contenant(const std::map<std::filesystem::path, std::string>& suivis,
                const std::filesystem::path& chemin);

// --- Sorting a batch ---

// The names the follower never looks at: those the mirror skips, paths through a folder the
// program makes itself, and names beginning with ".".
bool nom_a_ignorer(const std::filesystem::path& chemin);

// A registered file that is gone (its registry key, and what the registry knew of it).
struct Disparu {
    std::filesystem::path chemin;
    std::string fichier;
    std::string empreinte;
    std::uint64_t taille = 0;
    bool operator==(const Disparu&) const = default;
};

// A file on the disk that the registry does not hold.
struct Nouveau {
    std::filesystem::path chemin;
    std::uint64_t taille = 0;
    std::string empreinte;     // empty when it could not be computed
    std::uint64_t modifie = 0; // modification second as the sort saw it
    bool operator==(const Nouveau&) const = default;
};

// A vanished file and the new file of the same content: a rename or a move.
struct Paire {
    std::string fichier;
    std::filesystem::path ancien;
    std::filesystem::path nouveau;
    // The new file's size and modification second as the sort saw them, which it must still
    // have when the rename or move is sent; nothing when the sort did not look at it.
    std::optional<std::pair<std::uint64_t, std::uint64_t>> vu = std::nullopt;
    // One pair whatever was seen of it.
    bool operator==(const Paire& autre) const {
        return fichier == autre.fichier && ancien == autre.ancien && nouveau == autre.nouveau;
    }
};

// A vanished file whose content the mirror already put on the service as a new file at another
// path of the same project (its pass ran before the batch was sorted): a move all the same. The
// vanished file's service file, which holds its versions, takes the new place, and the one the
// mirror made there goes to the trash.
struct Reprise {
    Paire paire;
    std::string doublon; // the service file the mirror made at `paire.nouveau`
    bool operator==(const Reprise&) const = default;
};

struct TriLot {
    registre::Instantane registre;
    std::vector<Paire> paires;                   // in the order of the vanished files
    std::vector<Reprise> reprises;               // moves the mirror already uploaded as new files
    std::vector<Disparu> disparus;               // the deletions
    std::vector<Nouveau> nouveaux;               // unpaired new files
    std::vector<std::filesystem::path> modifies; // registered files whose size or second changed
    std::size_t chemins = 0;
    std::size_t elements_parcourus = 0;
    // The root itself could not be examined: nothing of the batch may be read as a deletion.
    bool racine_illisible = false;
    // The followed folder of the batch (empty when the batch was not sorted from one).
    std::filesystem::path racine;

    bool vide() const {
        return paires.empty() && reprises.empty() && disparus.empty() && nouveaux.empty() &&
               modifies.empty();
    }
};

// Sorts a batch against the registry and the mirror journal, read once. Sends nothing and
// changes nothing; writes only its slowness lines and the paths it could not examine.
TriLot trier_lot(app::Appli& appli, const std::filesystem::path& racine,
                 const std::vector<std::filesystem::path>& chemins, socle::horloge::Instant debut);

// --- Project folders moved whole ---

// A registered project folder that is gone, and the folder of the batch that now holds its
// files at the same places.
struct DossierDeplace {
    std::filesystem::path ancien;
    std::filesystem::path nouveau;
    std::string projet;
    bool operator==(const DossierDeplace&) const = default;
};

// The project folders the batch's pairs show renamed or moved whole: the old folder is gone,
// and a pair's new path lies at the same inner place in an existing folder that no registered
// project holds. Reads the disk, changes nothing.
std::vector<DossierDeplace> dossiers_deplaces(const TriLot& tri);

// Relinks those folders (registry, mirror journal), renames the project on the site when the
// folder's name changed, and rewrites the batch so that their files are seen where they are
// now. The registry's project folders as the rest of the batch must see them.
boost::asio::awaitable<registre::Projets>
suivre_dossiers_deplaces(app::Appli& appli, miroir::ContexteRest contexte, TriLot& tri);

// Registered project folders of `racine` (only `projet`'s when given) that are gone while a
// folder of `racine` holds recorded files of theirs at the same places (same name and size):
// renamed or moved while nobody watched; the folder holding most of them wins, and holding
// fewer than half of them it must hold the project's session file. Each is relinked
// there (registry, mirror journal) and said in the journal. One walk of `racine`, and only when
// such a folder is gone.
std::vector<DossierDeplace> retrouver_dossiers(app::Appli& appli,
                                               const std::filesystem::path& racine,
                                               const std::optional<std::string>& projet);

// The titles of the folders `retrouver_dossiers` relinked, renamed on the site as the folders
// are now named; each folder is looked at again just before, and one that moved on since (or
// whose old place is taken again) keeps its title there, with a line.
boost::asio::awaitable<void> renommer_retrouves(app::Appli& appli, miroir::ContexteRest contexte,
                                                std::vector<DossierDeplace> retrouves);
// The same on the blocking pool, then the projects of the folders found under a new name take
// that name on the site, as when the follower sees the rename.
boost::asio::awaitable<void> relier_dossiers_retrouves(app::Appli& appli,
                                                       std::filesystem::path racine,
                                                       std::optional<std::string> projet);

// --- Replay on the service ---

// One batch: `rejouer_lot`, and its failure as "suivi du Mac {org} : {text}".
boost::asio::awaitable<void> tache_lot(app::Appli& appli, std::string org,
                                       std::filesystem::path racine,
                                       std::vector<std::filesystem::path> chemins);

// Sorts the batch and replays it: renames and moves, deletions, uploads, then the event
// "velk-bureau-activites". The text of the first failing call ends it.
boost::asio::awaitable<Resultat<void>> rejouer_lot(app::Appli& appli, std::string org,
                                                   std::filesystem::path racine,
                                                   std::vector<std::filesystem::path> chemins);

// The replay of a sorted batch with the batch's database context (what `rejouer_lot` does once
// it has one).
boost::asio::awaitable<Resultat<void>> rejouer_tri(app::Appli& appli, miroir::ContexteRest contexte,
                                                   std::string org, TriLot tri);

// The uploads of a batch's changed files (`ouvrir::monter_fichier`), unless a test put its own
// in place (empty: back to the real one).
using Montee = std::function<boost::asio::awaitable<std::uint64_t>(
    std::vector<std::filesystem::path>, app::Appli&, std::string, std::filesystem::path)>;
void remplacer_montee_pour_essai(Montee montee);

// --- Deletions ---

enum class IssueJets { suspendus, faits };

// Forgets the files still registered under another existing path, trips the breaker at 21, or
// trashes each deletion on the service; then replays the pending ones.
boost::asio::awaitable<IssueJets> jeter_disparus(app::Appli& appli, miroir::ContexteRest contexte,
                                                 TriLot tri);

// RPC "trash_file"; a service that no longer knows the file counts as done.
boost::asio::awaitable<Resultat<void>> jeter(miroir::ContexteRest contexte, std::string fichier);

// Appends a deletion to "a-jeter.jsonl", for the next batch's replay of the pending ones.
boost::asio::awaitable<void> garder_a_jeter(app::Appli& appli, Disparu disparu);

// Tries the pending deletions of "a-jeter.jsonl" again and rewrites the file with those left.
boost::asio::awaitable<void> rejouer_a_jeter(app::Appli& appli, miroir::ContexteRest contexte);

} // namespace velk::suivi_mac
