#include "suivi/canari.hpp"

#include "etat/inventaire.hpp"
#include "etat/texte.hpp"
#include "miroir/noms_ignores.hpp"
#include "socle/systeme.hpp"

#include <vector>

namespace velk::canari {

Compte compter(const std::filesystem::path& dossier) {
    Compte compte;
    // One stack of folders still to list, and no list of files: memory follows the folders
    // waiting, not the files met.
    std::vector<std::filesystem::path> pile{dossier};
    while (!pile.empty()) {
        auto listage = inventaire::Listage::ouvrir(pile.back());
        pile.pop_back();
        if (!listage) {
            continue;
        }
        while (auto entree = listage->suivant()) {
            if (miroir::nom_a_ignorer(texte::utf8_lossy(entree->nom))) {
                continue;
            }
            auto chemin = listage->chemin_de(*entree);
            const auto etat = plateforme::examiner(chemin, plateforme::Liens::non_suivis);
            if (!etat || etat->lien()) {
                continue;
            }
            if (etat->dossier()) {
                pile.push_back(std::move(chemin));
            } else if (etat->taille > 0) {
                ++compte.fichiers;
                compte.octets += etat->taille;
            }
        }
    }
    return compte;
}

} // namespace velk::canari
