#include "etat/dossier_vide.hpp"

#include <cstring>
#include <dirent.h>

namespace velk::ouvrir {

bool dossier_vide(const std::filesystem::path& dossier) {
    DIR* flux = ::opendir(dossier.c_str());
    if (flux == nullptr) {
        return true;
    }
    bool vide = true;
    while (const dirent* entree = ::readdir(flux)) {
        const char* nom = entree->d_name;
        if (std::strcmp(nom, ".") == 0 || std::strcmp(nom, "..") == 0 ||
            std::strcmp(nom, ".DS_Store") == 0) {
            continue;
        }
        vide = false;
        break;
    }
    ::closedir(flux);
    return vide;
}

} // namespace velk::ouvrir
