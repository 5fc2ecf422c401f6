#include "rendus/rendu.hpp"

#include "etat/chemins.hpp"
#include "etat/inventaire.hpp"
#include "etat/texte.hpp"

#include <algorithm>

namespace velk::rendu {

namespace {

bool finit_par_als(std::string_view nom) {
    if (nom.size() < 4) {
        return false;
    }
    const auto fin = nom.substr(nom.size() - 4);
    const auto bas = [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c; };
    return fin[0] == '.' && bas(fin[1]) == 'a' && bas(fin[2]) == 'l' && bas(fin[3]) == 's';
}

} // namespace

bool nom_fabrique(std::string_view nom) {
    return (nom.find(" (rendu)") != std::string_view::npos && finit_par_als(nom)) ||
           nom.starts_with("VELK Rendu") || nom.starts_with("_Exports ") ||
           nom.starts_with("_Corbeille VELK");
}

bool chemin_fabrique(const std::filesystem::path& chemin) {
    // The made names are ASCII, so testing the raw bytes of a component answers the same as
    // testing its text with invalid sequences replaced.
    for (const auto composant : chemins::composants(chemin)) {
        if (nom_fabrique(composant)) {
            return true;
        }
    }
    return false;
}

std::optional<std::filesystem::path> sets_du_dossier(inventaire::Listage& listage) {
    while (auto entree = listage.suivant()) {
        if (chemins::extension_du_nom(entree->nom) != "als" ||
            texte::utf8_lossy(entree->nom).find(" (plugins à jour)") != std::string::npos) {
            continue;
        }
        auto chemin = listage.chemin_de(*entree);
        if (!chemin_fabrique(chemin)) {
            return chemin;
        }
    }
    return std::nullopt;
}

std::string sans_separateurs(std::string_view texte) {
    std::string sortie(texte);
    std::replace_if(
        sortie.begin(), sortie.end(), [](char c) { return c == '/' || c == ':'; }, '-');
    return std::string(texte::rogner(sortie));
}

} // namespace velk::rendu
