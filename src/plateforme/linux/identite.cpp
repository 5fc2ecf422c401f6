/*
 * Identifies a folder by its device and inode numbers, so different paths to one folder give the
 * same pair; stat follows symbolic links.
 */
#include "plateforme/identite.hpp"

#include <sys/stat.h>

namespace velk::plateforme {

std::optional<IdentiteDossier> identite_dossier(const std::filesystem::path& chemin) {
    struct stat etat {};
    if (::stat(chemin.c_str(), &etat) != 0 || !S_ISDIR(etat.st_mode)) {
        return std::nullopt;
    }
    return IdentiteDossier{static_cast<std::uint64_t>(etat.st_dev),
                           static_cast<std::uint64_t>(etat.st_ino)};
}

} // namespace velk::plateforme
