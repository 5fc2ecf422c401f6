#include "bibliotheque/bibliotheque.hpp"

#include "etat/inventaire.hpp"
#include "etat/texte.hpp"

#include <algorithm>

namespace velk::bibliotheque {

std::optional<std::string> noms_de_sets(std::optional<inventaire::Listage>& listage) {
    if (!listage) {
        return std::nullopt;
    }
    while (auto entree = listage->suivant()) {
        std::string nom = texte::utf8_lossy(entree->nom);
        if (nom.starts_with('.')) {
            continue;
        }
        const std::string minuscule = texte::minuscules(nom);
        if (minuscule.ends_with(".als") && texte::nombre_caracteres(minuscule) >= 4) {
            return nom;
        }
    }
    return std::nullopt;
}

void noter_chemin_de_noms(std::set<CheminDeNoms>& chemins, const CheminDeNoms& chemin,
                          std::size_t n) {
    const auto fin = chemin.begin() + static_cast<std::ptrdiff_t>(std::min(n, chemin.size()));
    chemins.emplace(chemin.begin(), fin);
}

} // namespace velk::bibliotheque
