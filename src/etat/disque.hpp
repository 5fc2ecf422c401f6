#pragma once
// State files: every one is written atomically, and a damaged one is kept aside, never lost.

#include <expected>
#include <filesystem>
#include <string_view>
#include <system_error>

namespace velk::app {
class Appli;
}

namespace velk::disque {

// Writes the bytes to "<cible>.ecriture", flushed to the disk; gives that temporary path.
std::expected<std::filesystem::path, std::error_code>
ecrire_temporaire(const std::filesystem::path& cible, std::string_view octets);

// Temporary write then rename over the target (one writer per target at a time).
std::expected<void, std::error_code> ecrire_atomique(const std::filesystem::path& cible,
                                                     std::string_view octets);

// Before an owner first writes over a state file it could not read (non-empty), the damaged
// file is kept as "<name>.illisible" and the journal says so.
void garder_illisible(app::Appli& appli, const std::filesystem::path& chemin);

} // namespace velk::disque
