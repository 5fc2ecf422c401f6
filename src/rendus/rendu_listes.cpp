// Listing steps and file facts shared by the late renders list and the render queue planner.

#include <chrono>
#include <system_error>

#include "etat/inventaire.hpp"
#include "etat/texte.hpp"
#include "rendus/rendu.hpp"

namespace velk::rendu {

namespace fs = std::filesystem;

std::optional<fs::path> entree_suivante(inventaire::Listage& listage) {
    if (auto entree = listage.suivant()) {
        return listage.chemin_de(*entree);
    }
    return std::nullopt;
}

// Each call goes on from where the last stopped. An entry "_Exports X" with the title "A/B" gives
// "_Exports X/A-B"; whether that folder exists is left to the caller.
std::optional<fs::path> parcourir_hors_exports(inventaire::Listage& listage,
                                               std::string_view titre) {
    while (auto entree = listage.suivant()) {
        if (texte::utf8_lossy(entree->nom).starts_with("_Exports ")) {
            return listage.chemin_de(*entree) / sans_separateurs(titre);
        }
    }
    return std::nullopt;
}

std::optional<std::int64_t> modifie_le(const fs::path& chemin) {
    std::error_code erreur;
    const auto quand = fs::last_write_time(chemin, erreur);
    if (erreur) {
        return std::nullopt;
    }
    // The epoch of file_clock is not fixed by the standard, so the time is moved to the system
    // clock first. floor rounds down before 1970 too.
    const auto systeme = std::chrono::file_clock::to_sys(quand);
    return std::chrono::floor<std::chrono::seconds>(systeme).time_since_epoch().count();
}

// Compares component by component, so "/a/bc" is not inside "/a/b", while "/a/b" is inside itself.
// Links and ".." are not resolved, and an empty folder holds nothing.
bool est_dedans(const fs::path& chemin, const fs::path& dossier) {
    auto c = chemin.begin();
    for (auto d = dossier.begin(); d != dossier.end(); ++d) {
        if (d->empty()) {
            continue; // a trailing "/" of the folder
        }
        if (c == chemin.end() || *c != *d) {
            return false;
        }
        ++c;
    }
    return !dossier.empty();
}

} // namespace velk::rendu
