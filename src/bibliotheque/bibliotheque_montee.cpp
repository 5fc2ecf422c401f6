// Uploading a library project folder: the walk, the two batches and their uploads.

#include "bibliotheque/bibliotheque_montee.hpp"

#include "bibliotheque/menage.hpp"
#include "ouvrir/montee.hpp"
#include "ouvrir/ouvrir.hpp"
#include "ouvrir/suivi_ouverture.hpp"
#include "plateforme/parcours.hpp"

namespace velk::bibliotheque {

namespace fs = std::filesystem;

// `prochain_dossier` is used here as the filter: an entry it answers true for goes into the list,
// any other is left out.
std::vector<fs::path> fichiers_du_dossier(const fs::path& dossier) {
    std::vector<fs::path> fichiers;
    plateforme::parcourir_arbre(dossier, [&](const plateforme::EntreeArbre& entree) {
        if (prochain_dossier(entree)) {
            fichiers.emplace_back(entree.chemin);
        }
    });
    return fichiers;
}

boost::asio::awaitable<void> monter_dossier(fs::path dossier, app::Appli& appli,
                                            std::string projet) {
    // One walk serves both batches, so a file added during the first upload is not in the second.
    auto [premiers, seconds] = ouvrir::hors_backup(fichiers_du_dossier(dossier), dossier);
    {
        // Awaited to its end before the second batch starts. The result is dropped on purpose:
        // files that failed here do not hold back the others.
        auto montee = ouvrir::monter_fichier(std::move(premiers), appli, projet, dossier);
        (void)co_await std::move(montee);
    }
    {
        auto montee = ouvrir::monter_fichier(std::move(seconds), appli, projet, dossier);
        (void)co_await std::move(montee);
    }
    // Started last, once both batches have ended.
    ouvrir::lancer_fil_ouverture(appli, projet, dossier);
}

} // namespace velk::bibliotheque
