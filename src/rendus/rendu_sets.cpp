// The Live sets of a folder as the render commands and the planner see them: the most recent one,
// and the project folder that holds a set.

#include <chrono>
#include <optional>

#include "etat/inventaire.hpp"
#include "etat/texte.hpp"
#include "plateforme/dates.hpp"
#include "rendus/rendu.hpp"

namespace velk::rendu {

namespace fs = std::filesystem;

namespace {

void ajouter_sets(const fs::path& dossier, std::vector<fs::path>& candidats) {
    if (auto listage = inventaire::Listage::ouvrir(dossier)) {
        auto sets = collecter_lignes(*listage);
        candidats.insert(candidats.end(), std::make_move_iterator(sets.begin()),
                         std::make_move_iterator(sets.end()));
    }
}

} // namespace

// Calls sets_du_dossier until it yields nothing, so the listing is used up afterwards;
// set_le_plus_recent opens the folder anew for its second look.
std::vector<fs::path> collecter_lignes(inventaire::Listage& listage) {
    std::vector<fs::path> sets;
    while (auto set = sets_du_dossier(listage)) {
        sets.push_back(std::move(*set));
    }
    return sets;
}

std::optional<fs::path> set_le_plus_recent(const fs::path& dossier) {
    std::vector<fs::path> candidats;
    ajouter_sets(dossier, candidats);
    // Subfolders are looked at only when the folder itself yields no set. A set whose date cannot
    // be read still counts here and prevents that second look.
    if (candidats.empty()) {
        // Only one level down, and only folders named as Live names its project folders.
        if (auto listage = inventaire::Listage::ouvrir(dossier)) {
            while (auto entree = listage->suivant()) {
                if (texte::utf8_lossy(entree->nom).ends_with(" Project")) {
                    ajouter_sets(listage->chemin_de(*entree), candidats);
                }
            }
        }
    }
    std::optional<fs::path> choix;
    std::chrono::nanoseconds date_choix{};
    for (auto& candidat : candidats) {
        const auto date = plateforme::modifie_sans_suivre(candidat);
        if (!date) {
            continue;
        }
        // On equal dates the greater path wins, so the choice does not depend on listing order: of
        // "a.als" and "b.als" with one date, "b.als" is kept whichever comes first.
        if (!choix || *date > date_choix || (*date == date_choix && !(candidat < *choix))) {
            choix = std::move(candidat);
            date_choix = *date;
        }
    }
    return choix;
}

// Climbs through at most four folders, the set's own included: for "M/P/Sets/v2/a.als" it tests
// v2, Sets, P and M. Without a marker folder, the set's own folder is the answer.
fs::path dossier_du_projet(const fs::path& als) {
    fs::path depart = als.parent_path();
    if (depart.empty()) {
        depart = "/";
    }
    fs::path dossier = depart;
    for (int niveau = 0; niveau < 4; ++niveau) {
        std::error_code erreur;
        // The error_code overload does not throw: a folder that cannot be examined counts as
        // having no marker, and the climb goes on.
        if (fs::is_directory(dossier / "Ableton Project Info", erreur)) {
            return dossier;
        }
        fs::path parent = dossier.parent_path();
        if (parent.empty() || parent == dossier) {
            break;
        }
        dossier = std::move(parent);
    }
    return depart;
}

} // namespace velk::rendu
