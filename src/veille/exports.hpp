#pragma once
// Filing of exports: a render written while a Live set is open lands in that set's project folder
// under a free name (continuing the project's series of export names) and goes up. One watcher
// thread spots the candidates under the known roots and the user's export folders; each
// candidate gets its own filing task.

#include <array>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "socle/horloge.hpp"
#include "veille/exports_noms.hpp"

namespace velk::app {
class Appli;
}

namespace velk::exports {

// --- Lists ---

// Removes every path equal to `chemin` (component by component); the others keep their order.
void oter_chemin(std::vector<std::filesystem::path>& chemins, const std::filesystem::path& chemin);

// --- The open project ---

// The project folder that holds the set Live has open, and its service project.
struct ProjetOuvert {
    std::filesystem::path dossier;
    std::string projet;
    bool operator==(const ProjetOuvert&) const = default;
};

// The choice among the candidates, in the order given: the registry's project folders (folder,
// project) that lie in some mirror root, and the library's links (folder, project). A folder
// holds the set when the set lies in it, letter case and accents aside. The deepest folder wins;
// between equally deep ones, the one examined last (a link over a registry folder).
std::optional<ProjetOuvert>
choisir_projet(const std::filesystem::path& set,
               const std::vector<std::pair<std::string, std::string>>& registre,
               const std::vector<std::filesystem::path>& racines,
               const std::vector<std::pair<std::string, std::string>>& liens);

// The last answer and its monotonic instant; nothing computed yet at start.
struct DernierSet {
    std::mutex verrou;
    std::optional<socle::horloge::Instant> quand;
    std::optional<ProjetOuvert> reponse;
};
DernierSet& DERNIER_SET(app::Appli& appli);

// The project of the set Live has open, reused for 5 s (4 whole seconds elapsed at most), an
// answer of nothing included. Live has no build on this system: without a test's probe nothing
// is ever open here.
std::optional<ProjetOuvert> projet_du_set_ouvert(app::Appli& appli);

// --- Candidates ---

// wav, aif, aiff, flac, mp3, mp4, mov, the extension lower-cased.
inline constexpr std::array<std::string_view, 7> EXTENSIONS = {"wav", "aif", "aiff", "flac",
                                                               "mp3", "mp4", "mov"};
bool extension_d_export(const std::filesystem::path& chemin);

// The paths being filed right now: a task's source from its start, its destination once chosen.
struct EnCours {
    std::mutex verrou;
    std::vector<std::filesystem::path> chemins;
};
EnCours& en_cours(app::Appli& appli);
bool est_en_cours(app::Appli& appli, const std::filesystem::path& chemin);
// Adds the path unless it is listed (component by component, exactly); false when it was.
bool ajouter_en_cours(app::Appli& appli, const std::filesystem::path& chemin);
void retirer_en_cours(app::Appli& appli, const std::filesystem::path& chemin);

// True when a download wrote this very path (letter case and accents aside) 599 s ago or less.
bool vu_recemment(const std::filesystem::path& chemin);

// The home folder's Desktop, Music, Documents and Downloads; none without a home folder.
std::vector<std::filesystem::path> dossiers_d_export();

// True when the parent folder's name is "Exports" in any ASCII case.
bool dans_exports(const std::filesystem::path& chemin);

// True for "exports" and for the music programs' own folders (`name` already lower-cased).
bool dossier_du_logiciel(std::string_view nom);

// The roots of the mirror states, in their order.
std::vector<std::filesystem::path> racines_miroir(app::Appli& appli);
// Those, then the library root when it is a folder.
std::vector<std::filesystem::path> racines_guettees(app::Appli& appli);

// Why `chemin` is no export of the open project, or nothing when it is one.
std::optional<std::string_view> raison_de_refus(const std::filesystem::path& chemin,
                                                const std::filesystem::path& dossier_projet,
                                                const std::vector<std::filesystem::path>& exports,
                                                const std::vector<std::filesystem::path>& racines);

// True when the filing takes or would take this file: the other followers of the disk leave it
// alone.
bool est_candidat(app::Appli& appli, const std::filesystem::path& chemin);

// --- Filing ---

inline constexpr std::string_view EVENEMENT_EXPORT = "velk-bureau-export";
// Readings of a file's size, one a second, before it is given up as still growing.
inline constexpr std::uint32_t LECTURES_MAX = 1'800;

// Files one candidate: waits for its size to settle, checks it again, moves it into the open
// project's folder under a free name (never over a file, never by a copy), uploads it unless the
// project's automatic import is off, and emits "velk-bureau-export".
boost::asio::awaitable<void> ranger(app::Appli& appli, std::filesystem::path chemin);

// Body of the export watcher thread: watches the known roots recursively and the export folders
// alone, and starts a filing task on the background run time for each candidate created or
// renamed there. Returns when the watcher stops, when none can be made, or on `arret`.
void guetter(app::Appli& appli, std::stop_token arret);

// --- Test seams (empty: the program's own) ---

struct Essai {
    // The set Live has open.
    std::function<std::optional<std::filesystem::path>()> set_ouvert;
    // A file's size; nothing when it cannot be read.
    std::function<std::optional<std::uint64_t>(const std::filesystem::path&)> taille;
    // Called with the chosen destination just before each try at the move.
    std::function<void(const std::filesystem::path&)> avant_deplacement;
    // The upload of a filed file; the number of files sent.
    std::function<boost::asio::awaitable<std::uint64_t>(
        std::vector<std::filesystem::path>, app::Appli&, std::string, std::filesystem::path)>
        montee;
};
void regler_pour_essai(app::Appli& appli, Essai essai);

} // namespace velk::exports
