/*
 * Decides whether a folder is empty, trashes it if so, and finds the folders that merely lead to
 * projects. The count of files drives the trashing: the folder must reach the trash before the
 * registry forgets it and the undo line is written, so a refusal leaves both as they were.
 */
#include "suivi/rangement_passe.hpp"

#include "etat/chemins.hpp"
#include "etat/inventaire.hpp"
#include "etat/registre.hpp"
#include "suivi/adoption.hpp"

#include <system_error>

namespace fs = std::filesystem;

namespace velk::rangement {

std::uint64_t compter_fichiers(const fs::path& dossier) {
    std::uint64_t compte = 0;
    std::vector<fs::path> pile{dossier};
    while (!pile.empty()) {
        const fs::path courant = std::move(pile.back());
        pile.pop_back();
        auto listage = inventaire::Listage::ouvrir(courant);
        if (!listage) {
            // Counted as one file, so a folder whose content is unknown is never taken for empty.
            ++compte;
            continue;
        }
        while (auto entree = listage->suivant()) {
            if (adoption::est_fichier_systeme(entree->nom)) {
                // A folder that holds nothing but system files counts as empty and goes to the
                // trash with them.
                continue;
            }
            if (entree->genre == inventaire::Genre::dossier) {
                pile.push_back(listage->chemin_de(*entree));
            } else {
                ++compte; // files, links (to folders too) and what cannot be told
            }
        }
    }
    return compte;
}

bool jeter_si_vide(app::Appli& appli, const fs::path& dossier) {
    if (compter_fichiers(dossier) != 0) {
        return false;
    }
    if (!vers_la_corbeille(dossier)) {
        return false;
    }
    registre::oublier_sous(appli, dossier);
    noter_geste(appli, Geste{.de = {}, .vers = {}, .corbeille = dossier});
    return true;
}

std::set<fs::path> dossiers_de_passage(app::Appli& appli, const fs::path& suivi) {
    std::set<fs::path> passages;
    const auto racine = chemins::composants(suivi);
    const auto registre = registre::lire(appli);
    for (const auto& [cle, projet] : registre->projets) {
        const fs::path dossier(cle);
        std::error_code ec;
        if (!chemins::commence_par(dossier, suivi) || !fs::is_directory(dossier, ec)) {
            continue;
        }
        // Up from the project folder to the followed folder, which is not a passage.
        fs::path courant = dossier.lexically_normal();
        // A path ending in a separator has no file name. Without this step "/s/a/p/" would give
        // "/s/a/p", the project itself, as a passage.
        if (!courant.has_filename()) {
            courant = courant.parent_path();
        }
        // For the followed folder "/s" and the project "/s/a/b/p", this adds "/s/a/b" and "/s/a",
        // then stops at "/s", which has no more components than the root.
        for (courant = courant.parent_path(); chemins::commence_par(courant, suivi) &&
                                              chemins::composants(courant).size() > racine.size();
             courant = courant.parent_path()) {
            passages.insert(courant);
        }
    }
    return passages;
}

} // namespace velk::rangement
