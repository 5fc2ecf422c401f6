#pragma once
// Pairing of walked files with values by their path text (the space pass).

#include <cstdint>
#include <filesystem>
#include <string>
#include <unordered_map>
#include <vector>

namespace velk::miroir {

struct EntreeChemin {
    std::filesystem::path chemin;
    std::uint64_t nombre = 0;
};

struct Apparie {
    std::filesystem::path chemin;
    std::uint64_t nombre = 0;
    std::string valeur;
    bool operator==(const Apparie&) const = default;
};

// The entries whose path text is exactly a key of `valeurs`, with a copy of its value.
std::vector<Apparie>
apparier_par_chemin(const std::vector<EntreeChemin>& entrees,
                    const std::unordered_map<std::string, std::string>& valeurs);

} // namespace velk::miroir
