#include "etat/dossier_vide.hpp"

#include <system_error>

namespace velk::ouvrir {

bool dossier_vide(const std::filesystem::path& dossier) {
    std::error_code erreur;
    std::filesystem::directory_iterator entree(dossier, erreur);
    if (erreur) {
        return true; // a folder that cannot be read holds nothing this program can use
    }
    for (const std::filesystem::directory_iterator fin; entree != fin; entree.increment(erreur)) {
        if (entree->path().filename() != ".DS_Store") {
            return false;
        }
    }
    return true;
}

} // namespace velk::ouvrir
