#pragma once
// Local library: what the library scan shares with the other passes.

#include <filesystem>
#include <string>
#include <unordered_set>
#include <vector>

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

} // namespace velk::bibliotheque
