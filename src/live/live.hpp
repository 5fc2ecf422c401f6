#pragma once
// Ableton Live's files: reading a Live set (gzip-compressed XML); whether Live runs and which set
// it has open.

#include <cstddef>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace velk::live {

// Beyond this, a set's text is refused: the biggest real sets stay far below it, and a small file
// must not fill the memory when inflated.
inline constexpr std::size_t BORNE_TEXTE_SET = 256u << 20;

// Streams the XML text of a Live set to `morceau`, piece after piece in order, and says whether
// the whole set was read: a regular file of one gzip member or more (each read to its end, and
// nothing after the last), inflating to no more than `borne` bytes of valid UTF-8. On false, what
// `morceau` was given is to be dropped. `morceau` stops the reading by returning false. The
// memory used here is a few buffers, whatever the set's size.
bool lire_set(const std::filesystem::path& chemin,
              const std::function<bool(std::string_view)>& morceau,
              std::size_t borne = BORNE_TEXTE_SET);

// The whole XML text of a Live set, or nothing when `lire_set` refuses it. The set is read once
// to learn its size and once more into a buffer of that size, so that the peak memory is the
// text itself.
std::optional<std::string> texte_du_set(const std::filesystem::path& chemin,
                                        std::size_t borne = BORNE_TEXTE_SET);

// --- Live's running state ---

// Live does not run (or the processes cannot be listed).
struct Absent {
    bool operator==(const Absent&) const = default;
};
// Live runs, and the set it has open cannot be told: it may be in any folder.
struct Inconnu {
    bool operator==(const Inconnu&) const = default;
};
// Live runs, and the last set it loaded is `chemin`, exactly as its log wrote it.
struct Ouvert {
    std::string chemin;
    bool operator==(const Ouvert&) const = default;
};
using DocumentLive = std::variant<Absent, Inconnu, Ouvert>;

struct EtatLive {
    // The files other programs hold open (`plateforme::fichiers_ouverts_ailleurs`).
    std::vector<std::filesystem::path> ouverts;
    DocumentLive courant;
    // The folders of the sessions this program started in their software, while it still runs
    // (`noter_lancement`).
    std::vector<std::filesystem::path> lances;
};

// Whether Live runs (a process named exactly "Live") and, from the newest "Log.txt" under the
// home folder's "Library/Preferences/Ableton", the last set it loaded (those under
// "/User Library/Defaults/" passed over). Reads at most the log's last MiB; never fails: what
// cannot be read after Live is found gives `Inconnu`. The first form takes the home folder
// from the environment.
DocumentLive document_en_cours();
DocumentLive document_en_cours(const std::optional<std::filesystem::path>& dossier_personnel);

// `courant` is `document_en_cours`, `ouverts` what the other programs hold open and `lances` the
// sessions started here whose program runs; one look at the system for all of it, to be taken
// once per pass and asked for each folder.
EtatLive etat_live();
EtatLive etat_live(const std::optional<std::filesystem::path>& dossier_personnel);

// Records that the program of process `pid` was started on `session` (a set or session file):
// until that process ends, the session's folder counts as open in a program.
void noter_lancement(int pid, const std::filesystem::path& session);

// True when a program may have a file open inside `dossier`: one of `ouverts` or the current set
// lies there (`chemin_sous`), a started session's folder lies there or holds it, or Live runs
// with a set that cannot be told. The first form takes a fresh `etat_live`.
bool ouvert_dans(const std::filesystem::path& dossier);
bool ouvert_dans(const EtatLive& etat, const std::filesystem::path& dossier);

// True when `chemin` is `dossier` or lies inside it, the components compared by their name keys
// ("/Projets/Mon-Song/x.als" lies inside "/projets/mon song"). A folder without components holds
// nothing.
bool chemin_sous(const std::filesystem::path& chemin, const std::filesystem::path& dossier);

} // namespace velk::live
