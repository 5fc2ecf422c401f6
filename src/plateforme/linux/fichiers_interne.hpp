#pragma once
// Parts of the Linux file operations reachable by their tests.

#include <expected>
#include <filesystem>
#include <system_error>

namespace velk::plateforme::interne {

// The no-replace move for file systems that refuse RENAME_NOREPLACE: link then unlink for a
// file; check then rename for a folder.
std::expected<void, std::error_code> renommer_sans_renameat2(const std::filesystem::path& source,
                                                             const std::filesystem::path& cible);

} // namespace velk::plateforme::interne
