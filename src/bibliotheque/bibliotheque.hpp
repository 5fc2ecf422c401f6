#pragma once
// Local library: what the library scan shares with the other passes.

#include <cstddef>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <unordered_set>
#include <vector>

namespace velk::inventaire {
class Listage;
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
// as text in its own letter case, that is not hidden and whose lower-cased form has at least
// four characters and ends with ".als"; nothing at the end.
std::optional<std::string> noms_de_sets(std::optional<inventaire::Listage>& listage);

// A path of folder names, root first.
using CheminDeNoms = std::vector<std::string>;

// Adds a copy of the path's first `n` names to the set (at most all of them).
void noter_chemin_de_noms(std::set<CheminDeNoms>& chemins, const CheminDeNoms& chemin,
                          std::size_t n);

} // namespace velk::bibliotheque
