#pragma once
// The last-write time of a directory entry itself, as the listings of Live sets compare them.

#include <chrono>
#include <filesystem>
#include <optional>

namespace velk::plateforme {

// The entry's own last-write time (a link is not followed: its own time), in nanoseconds since
// 1970; nothing when the entry cannot be read.
std::optional<std::chrono::nanoseconds> modifie_sans_suivre(const std::filesystem::path& chemin);

} // namespace velk::plateforme
