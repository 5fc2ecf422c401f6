/*
 * Boils a mixed list of files and folders down to the audio files in it: folders are walked depth
 * first into one shared vector, loose paths are judged by name, and sorting then removes
 * duplicates, so a file given beside its own folder comes out once.
 */
#include "envois/depots.hpp"

#include "etat/chemins.hpp"
#include "etat/inventaire.hpp"
#include "socle/systeme.hpp"
#include "veille/veille_audio.hpp"

#include <algorithm>

namespace velk::depots {

namespace {

void fichiers_sous(const std::filesystem::path& dossier,
                   std::vector<std::filesystem::path>& sortie) {
    auto listage = inventaire::Listage::ouvrir(dossier);
    if (!listage) {
        // A folder that cannot be opened adds nothing; the walk goes on with its siblings.
        return;
    }
    while (auto entree = listage->suivant()) {
        if (entree->genre == inventaire::Genre::dossier) {
            fichiers_sous(listage->chemin_de(*entree), sortie);
        } else if (entree->genre == inventaire::Genre::fichier) {
            if (auto chemin = listage->chemin_de(*entree); veille::est_audio(chemin)) {
                sortie.push_back(std::move(chemin));
            }
        }
    }
}

} // namespace

std::vector<std::filesystem::path>
fichiers_audio(const std::vector<std::filesystem::path>& chemins) {
    std::vector<std::filesystem::path> sortie;
    for (const auto& chemin : chemins) {
        if (const auto etat = plateforme::examiner(chemin); etat && etat->dossier()) {
            fichiers_sous(chemin, sortie);
        } else if (veille::est_audio(chemin)) {
            sortie.push_back(chemin);
        }
    }
    std::sort(sortie.begin(), sortie.end(),
              [](const auto& a, const auto& b) { return chemins::comparer(a, b) < 0; });
    // `std::unique` only drops neighbours that match, so this has to follow the sort.
    sortie.erase(
        std::unique(sortie.begin(), sortie.end(),
                    [](const auto& a, const auto& b) { return chemins::meme_chemin(a, b); }),
        sortie.end());
    return sortie;
}

} // namespace velk::depots
