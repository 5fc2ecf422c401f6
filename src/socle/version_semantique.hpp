#pragma once
// Semantic version 2.0.0: the program's own version and the versions an update manifest names.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace velk::socle {

struct VersionSemantique {
    std::uint64_t majeure = 0;
    std::uint64_t mineure = 0;
    std::uint64_t correctif = 0;
    std::string pre_publication;
    std::string construction;
    bool operator==(const VersionSemantique&) const = default;
};

// Nothing when `texte` is no semantic version.
std::optional<VersionSemantique> lire_version(std::string_view texte);

} // namespace velk::socle
