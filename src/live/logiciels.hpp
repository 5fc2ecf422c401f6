#pragma once
// The music-software table: the nine programs the service knows, their session files and own
// folders, where they are installed on this PC, which one a project opens in, and the comparison
// text of song and session names. Also the name filters that walks of the user's folders share.
//
// Nothing here keeps state: the table is a constant and every call reads the disk afresh.
// Texts taken from paths are read as UTF-8 with invalid sequences replaced by U+FFFD.

#include <array>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "etat/noms_ignores.hpp"

namespace velk::app {
class Appli;
}
namespace velk::descente {
struct FichierDistant;
}

namespace velk::logiciels {

// How far the program can read a program's sessions; shown by the late-renders list.
enum class NiveauLecture : std::uint8_t { Complete = 0, Partielle = 1, Fermee = 2 };
// "Complete", "Partielle" or "Fermee".
std::string_view texte_niveau(NiveauLecture niveau);

// One row of the table. Every text is a literal of the program; lists may be empty.
struct Logiciel {
    std::string_view nom; // display name
    std::string_view id;  // short identifier, lower case (JSON, counts)
    std::span<const std::string_view> applications{};
    std::span<const std::string_view> dossiers_editeur{}; // beginnings of install folder names
    std::span<const std::string_view> processus{};
    std::span<const std::string_view> extensions{};       // session files, lower case, no dot
    std::span<const std::string_view> modeles{};          // template folders under the home folder
    std::span<const std::string_view> sous_dossiers{};    // made in a new project folder
    std::span<const std::string_view> dossiers_propres{}; // lower case
    std::span<const std::string_view> extensions_propres{}; // working files, lower case
    NiveauLecture famille = NiveauLecture::Fermee;
};

// The nine rows, in their fixed order: searches answer the first match in this order.
std::span<const Logiciel> table();

// The session extensions of the nine rows, in the order the name helpers read them.
inline constexpr std::array<std::string_view, 9> EXTENSIONS_DE_SESSION = {
    "als", "flp", "logicx", "ptx", "rpp", "cpr", "song", "bwproject", "band"};
// Working folder names, lower case; the helpers that read them accept every row's own folders
// too.
inline constexpr std::array<std::string_view, 8> DOSSIERS_DE_TRAVAIL = {
    "backup",      "samples",       "ableton project info",
    "audio files", "bounced files", "session file backups",
    "fades",       "freeze files"};
// Audio extensions of the listing of a Live set's sounds, lower case.
inline constexpr std::array<std::string_view, 7> EXTENSIONS_AUDIO = {"wav", "aif", "aiff", "flac",
                                                                     "mp3", "m4a", "ogg"};

// --- Lookups (nothing read from the disk) ---

// The row whose session extension is the path's: the text after the last "." of the file name
// (not its first character), fully lower-cased. None for "Song", ".als", "Song." or "..".
const Logiciel* par_extension(const std::filesystem::path& chemin);
// The same on a name already split off its path.
const Logiciel* par_extension_du_nom(std::string_view nom);
// True when the text, lower-cased, is exactly a row's session extension ("ALS", not "Song.als").
bool extension_connue(std::string_view texte);
// True when the name, lower-cased, is exactly one of a row's own folders.
bool est_dossier_propre(std::string_view nom);
// True when the text, lower-cased, is exactly one of a row's working-file extensions.
bool est_extension_propre(std::string_view texte);
// The row whose id is the text trimmed and lower-cased.
const Logiciel* par_id(std::string_view texte);
// The row a user-facing name designates: its id, its name, the first words of its name ("pro",
// "studio") or its first word, tried in that order on each row in table order.
const Logiciel* par_nom(std::string_view texte);

// --- Session files ---

struct SessionTrouvee {
    std::filesystem::path chemin;
    std::uint64_t modifie = 0; // last write, 100 ns units since 1601-01-01 (links followed)
    const Logiciel* logiciel = nullptr;
};

// The sessions of a project folder, down to three folder levels below it, in discovery order. A
// folder named like a session (a "logicx" package) is one and is not entered; hidden entries,
// own folders, made names and " (plugins à jour)" are skipped. Unreadable items are left out.
std::vector<SessionTrouvee> sessions_du_dossier(const std::filesystem::path& dossier);

struct SessionRecente {
    std::filesystem::path chemin;
    const Logiciel* logiciel = nullptr;
};
// The latest modified session of the folder; of equal times, the one found last.
std::optional<SessionRecente> session_recente(const std::filesystem::path& dossier);

// True when a file of a service tree is a session, or lies in a folder named like one (a
// "logicx" or "band" package).
bool contient_une_session(const std::vector<descente::FichierDistant>& fichiers);

// Projects per row id.
using Comptes = std::map<std::string, std::uint64_t, std::less<>>;
// One count for the latest session of each project folder of the current registry.
Comptes compter_par_logiciel(app::Appli& appli);

// --- Installed programs ---

// What the install folders are made from; `du_processus` reads this process's environment.
struct Environnement {
    std::optional<std::filesystem::path> maison;
    std::optional<std::string> donnees;      // XDG_DATA_HOME as set
    std::optional<std::string> prefixe_wine; // WINEPREFIX as set
    std::optional<std::string> login;        // the user's login name
    static Environnement du_processus();
};

// The folders where installed programs are looked for, in order: /opt, ~/opt, /usr/local,
// $XDG_DATA_HOME (default ~/.local/share), then under the Wine prefix ($WINEPREFIX, default
// ~/.wine) "drive_c/Program Files", "drive_c/Program Files (x86)", "drive_c/ProgramData" and
// "drive_c/users/{login}/AppData/Local/Programs". Only existing folders are given; a variable
// that is empty or not an absolute path counts as unset.
std::vector<std::filesystem::path> dossiers_d_installation(const Environnement& environnement);
std::vector<std::filesystem::path> dossiers_d_installation();

// A path that shows the program installed: a folder of a candidate whose name begins with one
// of the row's maker names (letter case aside, "-" and "_" read as blanks), else the application
// the system opens one of its session extensions with (never the system's program chooser).
std::optional<std::filesystem::path>
trouver_executable(const Logiciel& logiciel, std::span<const std::filesystem::path> candidats);
bool est_installe(std::span<const std::filesystem::path> candidats, const Logiciel& logiciel);
// The installed rows, in table order, over the candidates given (by default the install
// folders, built once for the call).
std::vector<const Logiciel*> logiciels_installes(std::span<const std::filesystem::path> candidats);
std::vector<const Logiciel*> logiciels_installes();

// --- Names and choices ---

// The comparison text of a song, scene or session name: bracketed parts dropped, the name key
// (`texte::cle_nom`), then number-only and "v"-number words dropped. "Mon Titre v3 (2) [velk:8]"
// gives "mon titre".
std::string normaliser_texte(std::string_view texte);

// The program to open or create a project in: the row with most projects (then an installed
// one, then the later row); without counts, the first installed row; none without either.
const Logiciel* choisir_logiciel(const Comptes& comptes,
                                 std::span<const Logiciel* const> installes);

// False when the comparison text of the session's stem holds the word "live".
bool hors_version_live(std::span<const std::filesystem::path> sessions, std::size_t index);
// The session of a project to use: the only one, else the one not named as a "live" version,
// preferring the one named like the project; none when that leaves a choice.
std::optional<std::size_t> sessions_hors_live(std::string_view nom,
                                              std::span<const std::filesystem::path> sessions);

// --- Walk filters ---

// True when the path's extension, ASCII letters lower-cased, is one of EXTENSIONS_DE_SESSION;
// false without an extension or when it is not valid UTF-8.
bool est_extension_de_session(const std::filesystem::path& chemin);
// True when the path's name, fully lower-cased, is one of DOSSIERS_DE_TRAVAIL or a row's own
// folder. Looks at the name only.
bool est_dossier_de_travail(const std::filesystem::path& chemin);
// Reads the folder: true when one of its direct entries, file or folder alike, has a session
// extension and is not a skipped name; false when the folder cannot be listed.
bool dossier_a_une_session(const std::filesystem::path& dossier);
// The test on one entry's name (bytes as on disk), for a walk that holds the listing already.
bool entree_de_session(std::string_view nom);

} // namespace velk::logiciels
