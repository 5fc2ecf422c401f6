#pragma once
// What the library scan shares with the other passes: the sounds a set misses, the names of
// sets, paths of folder names, and the files of a folder that still need attention. The root
// and links are in bibliotheque/racine.hpp, Live's project marker in
// bibliotheque/infos_ableton.hpp, the start-up jobs in bibliotheque/bibliotheque_demarrage.hpp.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_set>
#include <utility>
#include <vector>

namespace velk::inventaire {
class Listage;
}
namespace velk::descente {
struct FichierDistant;
}

namespace velk::bibliotheque {

struct SonsManquants {
    std::filesystem::path set;
    std::vector<std::string> noms; // missing sound names, each once, in the set's order
    bool operator==(const SonsManquants&) const = default;
};

// For each readable Live set that names sounds (wav, aif, aiff, flac, mp3, m4a, ogg) present
// neither at `base` joined with their relative path, nor at their path, nor by name key among
// `cles`: the set and those names. Sets naming no missing sound give nothing; unreadable ones
// are skipped.
std::vector<SonsManquants> sons_du_set(const std::vector<std::filesystem::path>& sets,
                                       const std::filesystem::path& base,
                                       const std::unordered_set<std::string>& cles);

// Listing step over a folder that may be missing (no listing: the end at once): the next name,
// its bytes as on the disk, that is not hidden and whose lower-cased text has at least four
// characters and ends with ".als"; nothing at the end.
std::optional<std::string> noms_de_sets(std::optional<inventaire::Listage>& listage);

// A path of folder names, root first.
using CheminDeNoms = std::vector<std::string>;

// Adds a copy of the path's first `n` names to the set (at most all of them).
void noter_chemin_de_noms(std::set<CheminDeNoms>& chemins, const CheminDeNoms& chemin,
                          std::size_t n);

// A project's main Live set by its file name: not a variant, not a name the program made, not
// "(plugins à jour)", and its name key (a final ".als" taken off) does not end with the word
// "live", "reel", "reels" or "old".
bool est_un_set(std::string_view nom);

// True for the file manager's own files: "Icon" followed by a carriage return, and ".DS_Store".
bool fichier_systeme(std::string_view nom);

// Tells from a path relative to the root and a size whether a file is already taken care of.
using DejaConnu = std::function<bool(const std::filesystem::path&, std::uint64_t)>;

// The regular files under `racine` that still need attention, as (path relative to the root,
// size), in the order of the walk: links are not followed, names beginning with "." and the
// names the mirror skips are left out with all they hold, and a file is dropped when `connu`
// knows it or when the service entry at its relative path has its size. An entry that cannot be
// read (gone meanwhile, refused) is passed over and the walk goes on; its path relative to the
// root (empty for the root itself) goes into `illisibles` when given.
std::vector<std::pair<std::filesystem::path, std::uint64_t>>
lister_sons(const std::filesystem::path& racine, const DejaConnu& connu,
            const std::vector<descente::FichierDistant>& fiches,
            std::vector<std::filesystem::path>* illisibles = nullptr);

// The comparison key of a path: `texte::cle_nom` of its text with every "\" turned into "/".
std::string cle_chemin(const std::filesystem::path& chemin);

} // namespace velk::bibliotheque
