/*
 * Reads a path's modification time through lstat, so a symbolic link gives its own time, not its
 * target's; failure gives nullopt.
 */
#include "plateforme/dates.hpp"

#include <sys/stat.h>

namespace velk::plateforme {

std::optional<std::chrono::nanoseconds> modifie_sans_suivre(const std::filesystem::path& chemin) {
    struct stat s {};
    if (::lstat(chemin.c_str(), &s) != 0) {
        return std::nullopt;
    }
    return std::chrono::seconds(s.st_mtim.tv_sec) + std::chrono::nanoseconds(s.st_mtim.tv_nsec);
}

} // namespace velk::plateforme
