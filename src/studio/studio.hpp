#pragma once
// Studio mode: the list steps of its pass over the artists' folders.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace velk::inventaire {
class Listage;
}

namespace velk::studio {

// The texts of the Live sets ("als" in any letter case) among the walked paths that can be read;
// the walker leaves out its own errors.
std::vector<std::string> filtre_sets_live(const std::vector<std::filesystem::path>& chemins);

// Keeps the paths whose file name is exactly one of `noms` (letter case counts).
void garder_noms(std::vector<std::filesystem::path>& chemins, const std::vector<std::string>& noms);

// Keeps the paths created at or after `depuis` (unix seconds). The birth time is used where the
// file system keeps one, else the last-write time; unreadable metadata counts as 0.
void garder_crees_depuis(std::vector<std::filesystem::path>& chemins, std::uint64_t depuis);

// Listing step: the next entry that leads to a folder (links followed) and whose name, as text,
// does not begin with "."; nothing at the end.
std::optional<std::filesystem::path> sous_dossiers_visibles(inventaire::Listage& listage);

} // namespace velk::studio
