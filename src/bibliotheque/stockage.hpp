#pragma once
// Storage saver: totals of the service's rows.

#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace velk::stockage {

// Sum of the rows' "octets" that are non-negative integers (anything else adds 0).
std::uint64_t somme_octets(const nlohmann::json& lignes);

// One file as two lists compare it: its key (a path or an identifier, when it has one), its size
// and its content's fingerprint.
struct EntreeFichier {
    std::optional<std::string> cle;
    std::uint64_t taille = 0;
    std::string empreinte;
    bool operator==(const EntreeFichier&) const = default;
};

// True when the list is not empty and every entry has a key that `reference` holds with the same
// size and fingerprint (entries of `reference` the list does not name are not looked at).
bool memes_fichiers(const std::vector<EntreeFichier>& entrees,
                    const std::map<std::string, EntreeFichier>& reference);

} // namespace velk::stockage
