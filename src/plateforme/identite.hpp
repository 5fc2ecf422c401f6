#pragma once
// Which folder a path leads to, whatever the links on the way: for the walks that follow links
// and must not enter one folder twice.

#include <compare>
#include <cstdint>
#include <filesystem>
#include <optional>

namespace velk::plateforme {

struct IdentiteDossier {
    std::uint64_t appareil = 0;
    std::uint64_t noeud = 0;
    auto operator<=>(const IdentiteDossier&) const = default;
};

// The identity of the folder the path leads to (links followed); nothing when it cannot be
// examined or is not a folder.
std::optional<IdentiteDossier> identite_dossier(const std::filesystem::path& chemin);

} // namespace velk::plateforme
