#pragma once
// The drop folder that a file-manager extension fills for one activity: one small JSON file per
// item the user created or dropped in the library (its pose), and for a file its content beside
// it. These helpers read the poses, classify the items, place them on the disk without ever
// overwriting a file, remember what was handed over ("remis.json"), and give a project's Live
// sets their own copies of the sounds they take from outside the project. The pass over the
// drop folders uses them; on Linux no extension fills these folders, so it finds nothing there.
//
// Item identifiers: "n:" + stem for a new item (pose file "<stem>.json", content "<stem>"),
// "r:" + names joined by U+001F for an item already in the extension's tree, and
// RACINE_DEPOSE for the tree's root.

#include "socle/resultat.hpp"

#include <boost/asio/awaitable.hpp>

#include <chrono>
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
#include <utility>
#include <vector>

namespace velk::app {
class Appli;
}
namespace velk::miroir {
struct ContexteRest;
}

namespace velk::depose {

inline constexpr std::string_view RACINE_DEPOSE = "NSFileProviderRootContainerItemIdentifier";
inline constexpr std::string_view FICHIER_REMIS = "remis.json";

// One pose file as written by the extension.
struct Pose {
    std::string parent; // identifier of the folder that receives the item
    std::string nom;    // the item's name as the user sees it
    bool dossier = false;
    bool operator==(const Pose&) const = default;
};

// A pose as read, under its identifier.
struct PoseLue {
    std::string identifiant; // "n:" + stem
    std::string parent;
    std::string nom;
    bool dossier = false;
    bool operator==(const PoseLue&) const = default;
};

enum class NaturePose { Projet, Dossier, Son, Autre };

// One item handed over.
struct Remis {
    std::string chemin;                // where it was placed on this computer (the path's bytes)
    std::optional<std::string> projet; // the service project it went into
    std::uint64_t quand = 0;           // seconds since 1970 when it was recorded
    bool operator==(const Remis&) const = default;
};

// Parent identifier to the poses it receives.
using Enfants = std::map<std::string, std::vector<PoseLue>, std::less<>>;
// Item identifier to what was handed over.
using Remises = std::map<std::string, Remis, std::less<>>;

struct PosesLues {
    std::map<std::string, PoseLue, std::less<>> poses;
    // Last write of each pose file, in 100 ns units since 1601 (as `chemins::DateFichier`).
    std::map<std::string, std::uint64_t, std::less<>> dates;
};

// A pose file's text: an object with "parent", "nom" and "dossier" (other keys skipped), or an
// array of these three values in that order; a repeated member, a missing value, a wrong type or
// anything after the value refuses it.
Resultat<Pose> lire_pose(std::string_view texte);

// The valid poses of the folder's direct regular files named "*.json" (not "remis.json"). A file
// that cannot be read or parsed is left out (and left where it is); a folder that cannot be
// listed gives nothing.
PosesLues lire_poses(const std::filesystem::path& dossier);

// The names of an item under the extension's root: none for the root, the pieces of an "r:"
// identifier (an empty piece kept: "r:" alone gives one empty name). Nothing for any other text,
// and nothing when a piece is "." or ".." or holds "/" or NUL, so that no place outside the
// library can be named.
std::optional<std::vector<std::string>> composants_d_identifiant(std::string_view identifiant);

// What a dropped item is: a session file (not a name to skip) is a project, an audio file a
// sound, another file `Autre`; a folder is a project when it holds a session directly or only
// inside working folders (Backup, Samples...), otherwise a folder.
NaturePose nature_pose(const PoseLue& pose, const Enfants& enfants);

// The Live sets (".als", any letter case) among the item and its descendants, each as the path of
// its content in the drop folder and its size; a content that cannot be measured is left out.
std::vector<std::pair<std::filesystem::path, std::uint64_t>>
sets_des_poses(const std::filesystem::path& dossier, const PoseLue& pose, const Enfants& enfants);

// The place's names without the status folder ("En cours" or "Sortis", exact bytes): the first
// name, or for a studio the name after the client's.
std::vector<std::string> sans_dossier_d_etat(std::vector<std::string> composants, bool studio);

// Moves the item's tree from the drop folder to `destination`, never over an existing file
// ("« {} » existe déjà"); folders are created. Each item placed is recorded in `remises` (its
// former project kept) and its pose file removed; an item whose child failed is neither. What
// was placed before a failure stays placed.
Resultat<void> poser(const std::filesystem::path& dossier, const PoseLue& pose,
                     const std::filesystem::path& destination, const Enfants& enfants,
                     Remises& remises);

// The same into a project already on this computer: a file whose place is taken goes to the
// trash when the project holds its content already (there or beside it), otherwise it is placed
// under `nom_de_depot` of its name. The number of files placed; records carry no project.
Resultat<std::size_t> poser_sans_ecraser(const std::filesystem::path& dossier, const PoseLue& pose,
                                         const std::filesystem::path& destination,
                                         const Enfants& enfants, Remises& remises,
                                         std::string_view etiquette);

// True when another regular file of `destination`'s folder has the source's size and the given
// fingerprint.
bool jumeau_dans_le_dossier(const std::filesystem::path& source, std::string_view empreinte,
                            const std::filesystem::path& destination);

// "kick.wav" with the label "2025-03-07 14h05" gives "kick (dépôt 2025-03-07 14h05).wav"; a name
// without a usable extension gets the mark at its end.
std::string nom_de_depot(std::string_view nom, std::string_view etiquette);

// Drops the entries recorded 7 days ago or more, then writes "remis.json" in the drop folder
// atomically. The caller says a failure (`disque::suivre_ecriture`): the map stays in memory
// and the next pass writes it again.
[[nodiscard]] std::expected<void, std::error_code>
ecrire_remis(const std::filesystem::path& dossier, Remises& remises);

// Copies into "Samples/Imported" of the project folder the sounds that its Live sets (at its top
// only) name by an absolute path outside the folder, except those of Live's own libraries; a name
// taken by a file of another size gets " (2)", " (3)"... A sound already there with the same name
// and size is not copied again. The number of sounds copied. Sets whose text exceeds `borne`
// bytes are skipped.
std::size_t sons_importes(const std::filesystem::path& projet);
std::size_t sons_importes(const std::filesystem::path& projet, std::size_t borne);

// Test seam: called with the target just before a dropped file is moved or a sound copied to a
// new name, so that a test can create that file in between. Empty: nothing is called.
void avant_placement_pour_essai(std::function<void(const std::filesystem::path&)> appel);

// The standard folders, in their own spelling.
inline constexpr const char* DOSSIERS_STANDARD[] = {"Idées", "Visuels", "Concerts", "Live"};

// The folder chain of a project in the library, arranged the way the user's folders are: a
// standard second name (case and accents aside, written in its own spelling) replaces the first
// level; in a studio (`studio`) the second name, the artist's folder, comes first, then a
// standard third name or else the first name and the rest.
std::vector<std::string> dossier_canonique(const std::vector<std::string>& noms, bool studio);

// --- The pass over the drop folders ---
//
// Every activity of the shared folder's "bibliotheque.json" has its drop folder,
// <container>/depot/<org>. The pass takes over what the user left there once it has settled:
// a new folder at the root of a studio's location becomes a client of the studio, projects and
// loose files go to their handlers, and "remis.json" tells the extension what was taken.

// One activity of "bibliotheque.json".
struct Activite {
    std::string org; // the organisation's identifier on the service
    std::string nom;
    bool studio = false;
    bool operator==(const Activite&) const = default;
};

// The "activites" of "bibliotheque.json": each an object with "org", "nom" and "studio" (other
// keys skipped) or an array of these three values. Anything that does not read so, one element
// included, gives no activity.
std::vector<Activite> lire_activites(std::string_view texte);

// "remis.json" of a drop folder, read leniently: a missing or unreadable file, or one that is
// not an object of entries with a text "chemin", an optional "projet" and a "quand", gives an
// empty map. "chemin" is written with the escapes of `chemins::texte_fidele`, undone here.
Remises lire_remis(const std::filesystem::path& dossier);

// A dropped item is taken once its pose has not changed for 120 s (in 100 ns units).
inline constexpr std::uint64_t DELAI_DE_REPOS = 1'200'000'000;
// Settled: no time known, or a time not after `instant` and at least DELAI_DE_REPOS before it.
bool repose(std::optional<std::uint64_t> date, std::uint64_t instant);
// A wall-clock instant as a file time (100 ns units since 1601), 0 before 1601.
std::uint64_t temps_fichier(std::chrono::system_clock::time_point instant);

// True when a name key is one the file manager gives a new folder ("nouveau dossier",
// "untitled folder 12"...): the user has not named it yet.
bool nom_provisoire(std::string_view cle);

// One entry of the walk of a dropped item: its pose, and the names of the place where it lands
// from the activity's root.
struct ElementDepot {
    PoseLue pose;
    std::vector<std::string> chemin;
};

// What a handler of the walk is given beside its entry. The references live in the pass, which
// awaits the handler.
struct DepotEnCours {
    app::Appli& appli;
    std::filesystem::path dossier; // the drop folder
    Activite activite;
    std::filesystem::path lieu; // the activity's location folder
    const Enfants& enfants;
    Remises& remises; // the handler adds what it took over
    // Names of the place where the item the user dropped (the top of the walk) lands.
    std::size_t profondeur = 0;
};

// Nothing, or the French sentence of why the entry stays in the drop folder. A handler deletes
// the pose files of what it takes over.
using Traitant = std::function<boost::asio::awaitable<Resultat<void>>(ElementDepot, DepotEnCours)>;

// Who takes the projects, the sounds and the other files the walk meets. An empty handler leaves
// its entries in the drop folder, as a failing one does.
struct Traitants {
    Traitant projet;
    Traitant son;
    Traitant autre;
};
// The program's handlers.
const Traitants& traitants_du_depot();

// The handlers of the program. A project becomes a project of the activity on the service and
// a project folder of the library (or enters the project already kept there); a sound goes to
// the activity's idea box, then to the trash; any other file goes to the activity's gallery,
// then into its "Visuels" folder of the library. What a pass created or uploaded is remembered
// for the run, so that a later pass resumes after it instead of doing it again.
boost::asio::awaitable<Resultat<void>> prendre_projet(ElementDepot element, DepotEnCours depot);
boost::asio::awaitable<Resultat<void>> prendre_son(ElementDepot element, DepotEnCours depot);
boost::asio::awaitable<Resultat<void>> prendre_autre(ElementDepot element, DepotEnCours depot);

// Copies into the project folder the sounds its sets take from outside it (on the blocking
// pool), says how many, then uploads the folder to the project. Never fails.
boost::asio::awaitable<void> copier_sons_externes(app::Appli& appli, std::filesystem::path dossier,
                                                  std::string projet);

// How many of those copies and uploads that a dropped project started are still running.
std::size_t copies_en_cours();

// The label of a merge's dated names, "2025-03-07 09h05": the instant at the given offset from
// UTC in seconds east (UTC when there is none).
std::string etiquette_de_depot(std::chrono::system_clock::time_point instant,
                               std::optional<std::int64_t> decalage);

// The root folders of a studio's location whose client folder was made, or is being made, in
// this run.
struct ClientsTentes {
    std::mutex verrou;
    std::set<std::string, std::less<>> identifiants;
};
ClientsTentes& CLIENTS_TENTES();

// "dépôt du Finder : « {nom} » reste sur ce Mac, pas monté ({phrase})", once per item
// identifier and sentence in this run.
void noter_une_fois(app::Appli& appli, const PoseLue& pose, std::string_view phrase);

// Walks a path of folder names from the activity's root on the service, reusing at each level
// the folder of the same name key and creating the missing ones: the folders of the organisation
// `org` with `studio`, folders of no organisation otherwise. The identifier of the last folder,
// nothing for an empty path, or the first failure's sentence.
boost::asio::awaitable<Resultat<std::optional<std::string>>>
creer_dossier_activite(miroir::ContexteRest contexte, std::string org,
                       std::vector<std::string> chemin, bool studio);

// One pass over the drop folders of the shared container (nothing: no home folder). True when
// the number of entries of some activity's "remis.json" changed. Never fails; every failure is
// in the journal. The first form uses the program's handlers.
boost::asio::awaitable<bool> traiter_depot(app::Appli& appli,
                                           std::optional<std::filesystem::path> conteneur);
boost::asio::awaitable<bool> traiter_depot(app::Appli& appli,
                                           std::optional<std::filesystem::path> conteneur,
                                           Traitants traitants);

} // namespace velk::depose

namespace velk::plugins {

// The pieces of a Live set's text that follow each `<Path Value="` (the text before the first
// is skipped), in order. The text must outlive the pieces.
class Pieces {
public:
    explicit Pieces(std::string_view texte);
    std::optional<std::string_view> suivante();

private:
    std::string_view reste_;
};

// The next external sound the set names: the piece's value up to its first double quote, its
// entities decoded, given when it is absolute, outside `projet`, audio, not inside an
// application bundle (".app/") and under no "Core Library" or "Factory Packs" folder. Nothing
// once the pieces are used up.
std::optional<std::filesystem::path> chemin_xml(Pieces& pieces,
                                                const std::filesystem::path& projet);

} // namespace velk::plugins
