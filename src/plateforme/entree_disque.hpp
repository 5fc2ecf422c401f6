#pragma once
// What the system says of one path itself, a final link not followed: for the walks that must
// tell a path that is gone from one that cannot be examined.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <system_error>

namespace velk::plateforme {

struct EntreeDisque {
    enum class Genre { fichier, dossier, lien, autre };
    Genre genre = Genre::autre;
    std::uint64_t taille = 0;
    std::uint64_t modifie = 0; // whole seconds since 1970, 0 for an earlier time
    std::uint32_t nanos = 0;   // the nanoseconds of the modification the disk keeps beyond them
};

// The system's error as it came: no_such_file_or_directory and not_a_directory mean the path is
// not there; any other means it could not be examined. Test seam: `Remplacements::refus_examen`.
std::expected<EntreeDisque, std::error_code> examiner_entree(const std::filesystem::path& chemin);

} // namespace velk::plateforme
