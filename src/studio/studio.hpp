#pragma once
// Studio mode: the list steps of its pass over the artists' folders.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace velk::inventaire {
class Listage;
}

namespace velk::studio {

// The texts of the Live sets ("als" in any letter case) among the walked paths that can be read,
// handed to `recevoir` one at a time as each set is read, so that no more than one is held here;
// the walker leaves out its own errors.
void filtre_sets_live(const std::vector<std::filesystem::path>& chemins,
                      const std::function<void(std::string)>& recevoir);

// Keeps the paths whose file name is exactly one of `noms` (letter case counts).
void garder_noms(std::vector<std::filesystem::path>& chemins, const std::vector<std::string>& noms);

// Keeps the paths created at or after `depuis` (unix seconds). The birth time is used where the
// file system keeps one, else the last-write time; unreadable metadata counts as 0.
void garder_crees_depuis(std::vector<std::filesystem::path>& chemins, std::uint64_t depuis);

// Listing step: the next entry that leads to a folder (links followed) and whose name, as text,
// does not begin with "."; nothing at the end.
std::optional<std::filesystem::path> sous_dossiers_visibles(inventaire::Listage& listage);

} // namespace velk::studio
