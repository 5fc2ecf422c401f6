#include "etat/noms_fabriques.hpp"

#include "etat/chemins.hpp"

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

} // namespace velk::rendu
