#pragma once
// The files of one artist's project on the disk, in upload order, and what the service already
// holds of them. They read the disk and the program's own records and write nothing.
//
// A project is reached through its session folder S. An outer folder named "... project" that
// holds no session itself but holds S (named like it) is part of the project: its other entries
// (samples, exports, loose files) go up with S's files, placed relative to the outer folder.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "etat/registre.hpp"
#include "socle/horloge.hpp"

namespace velk::app {
class Appli;
}

namespace velk::studio {

// Every file under `racine` belongs to the project; its place is its path relative to `base`.
struct PaireRacine {
    std::filesystem::path base;
    std::filesystem::path racine;
    bool operator==(const PaireRacine&) const = default;
};

// One plain file found by the walk of a pair.
struct FichierTrouve {
    std::filesystem::path base;
    std::filesystem::path chemin;
    std::size_t profondeur = 0; // below the walked root, which is at 0
    bool operator==(const FichierTrouve&) const = default;
};

struct FichiersDuProjet {
    std::vector<FichierTrouve> fichiers;
    std::vector<std::string> erreurs; // one text per folder or entry the walk could not read
};

// (S, S), then, when S's parent is an outer project folder whose session folder is S, one pair
// (outer, entry) per visible entry of the outer folder but S, in path order.
std::vector<PaireRacine> dossiers_du_projet(const std::filesystem::path& session);

// The plain files under each pair's root (a root that is a file is that file), links never
// followed, past every error; the sessions found in sub-folders (`session_en_sous_dossier`) come
// after every other file, each group in walk order.
FichiersDuProjet fichiers_du_projet(const std::vector<PaireRacine>& paires);

// A session file (one of the nine session extensions) two levels or more below its base; the walk
// depth answers when the path does not lie under the base.
bool session_en_sous_dossier(const FichierTrouve& fichier);

// One file that studio mode may upload.
struct FichierCandidat {
    std::uint64_t taille = 0;  // never 0
    std::uint64_t modifie = 0; // last write, Unix seconds (0 before 1970)
    bool deja_monte = false;   // the service holds the file in this state already
    bool operator==(const FichierCandidat&) const = default;
};

// Local path text -> (size, last write in Unix seconds), as the mirror journal records them.
using IndexFaits = std::unordered_map<std::string, std::pair<std::uint64_t, std::uint64_t>>;

// Nothing for a name the uploads skip, a file that cannot be read or an empty one. Already held:
// the mirror journal has the path with this size and time, else the registry has it with them.
std::optional<FichierCandidat> examiner_fichier(const std::filesystem::path& chemin,
                                                const registre::Registre& registre,
                                                const IndexFaits& faits);

// True when every file `examiner_fichier` would offer under the pairs is already held, and every
// folder and root could be read. One metadata read per file, through its open folder; the path
// text is built once per file and looked up as it stands.
bool tout_deja_monte(const std::vector<PaireRacine>& paires, const registre::Registre& registre,
                     const IndexFaits& faits);

// The registry and the mirror journal as the pass last loaded them, with what that load was for.
struct Connus {
    std::optional<socle::horloge::Instant> quand;
    std::pair<std::uint64_t, std::uint64_t> cle{0, 0};
    registre::Instantane registre = std::make_shared<const registre::Registre>();
    IndexFaits faits;
};

inline constexpr std::chrono::seconds DUREE_CONNUS{60};

// Loads both again unless the last load was for (a, b) (the pass's `fichiers_montes` and
// `projets_crees`) and is at most 60 s old.
void rafraichir_connus(Connus& connus, app::Appli& appli, std::uint64_t a, std::uint64_t b);

} // namespace velk::studio
