// The files of a folder that an upload still has to look at, and the file manager's own files.

#include <sys/stat.h>

#include "bibliotheque/bibliotheque.hpp"
#include "envois/depot_noms.hpp"
#include "etat/chemins.hpp"
#include "miroir/miroir.hpp"
#include "ouvrir/descente.hpp"

namespace velk::bibliotheque {

namespace fs = std::filesystem;

bool fichier_systeme(std::string_view nom) {
    return nom == "Icon\r" || nom == ".DS_Store";
}

std::vector<std::pair<fs::path, std::uint64_t>>
lister_sons(const fs::path& racine, const DejaConnu& connu,
            const std::vector<descente::FichierDistant>& fiches) {
    std::vector<std::pair<fs::path, std::uint64_t>> sortie;
    std::error_code erreur;
    fs::recursive_directory_iterator it(racine, fs::directory_options::skip_permission_denied,
                                        erreur);
    for (const fs::recursive_directory_iterator fin; !erreur && it != fin; it.increment(erreur)) {
        const auto nom = it->path().filename().string();
        std::error_code e;
        const auto etat = it->symlink_status(e);
        if (nom.starts_with('.') || miroir::nom_a_ignorer(nom)) {
            if (!e && fs::is_directory(etat)) {
                it.disable_recursion_pending();
            }
            continue;
        }
        if (e || !fs::is_regular_file(etat)) {
            continue;
        }
        struct stat s {};
        if (::lstat(it->path().c_str(), &s) != 0) {
            continue;
        }
        const auto taille = static_cast<std::uint64_t>(s.st_size);
        auto relatif = it->path().lexically_relative(racine);
        if (connu && connu(relatif, taille)) {
            continue;
        }
        const auto* fiche = depot::trouver_fiche(fiches, std::nullopt, relatif.generic_string());
        if (fiche != nullptr && fiche->taille == taille) {
            continue;
        }
        sortie.emplace_back(std::move(relatif), taille);
    }
    return sortie;
}

} // namespace velk::bibliotheque
