#pragma once
// File operations the program needs beyond the standard library: a platform interface, declared
// on the ground floor because the state layer (free space, safe renames) stands on it; linux/
// implements it (src/plateforme/linux/fichiers.cpp), with the test seam of
// plateforme/remplacements.hpp.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <system_error>

namespace velk::plateforme {

// Moves `source` to `cible` in one step, and fails with EEXIST when `cible` exists, whatever it
// is: a file or folder of the user is never replaced. A move to another file system fails with
// EXDEV; nothing is copied.
std::expected<void, std::error_code> renommer_sans_remplacer(const std::filesystem::path& source,
                                                             const std::filesystem::path& cible);

// True when another process has the file open for writing (the sharing violation of the other
// platform). Any failure to tell (not the owner, a file system without leases, a missing file)
// answers false: the file counts as free.
bool ouvert_en_ecriture(const std::filesystem::path& chemin);

// True when the file's content is still only with a cloud service (a placeholder that reading
// would bring down). Linux has no such placeholders: never true here.
bool seulement_en_ligne(const std::filesystem::path& chemin);

// Gives a file's content back to its cloud service, leaving a placeholder on the disk; true when
// that was done. Linux has no such facility: always false here.
bool rendre_au_nuage(const std::filesystem::path& chemin);
// Whether this platform can give files back to their cloud service at all (never on Linux).
bool nuage_rendable();

// Bytes the user may still write on the volume that holds `chemin`; 0 when it cannot be told.
std::uint64_t espace_libre(const std::filesystem::path& chemin);

// Whether the two paths (final links not followed) lie on one file system, so that a rename
// between them moves without copying; the system's error when either cannot be examined.
std::expected<bool, std::error_code> meme_volume(const std::filesystem::path& a,
                                                 const std::filesystem::path& b);

} // namespace velk::plateforme
