#include "veille/exports.hpp"

#include "etat/chemins.hpp"
#include "etat/texte.hpp"
#include "live/logiciels.hpp"

namespace velk::exports {

bool fichier_de_travail(const std::filesystem::path& chemin) {
    const auto parties = chemins::composants(chemin);
    if (parties.empty()) {
        return false;
    }
    const std::string_view nom = parties.back();
    const std::size_t point = nom.rfind('.');
    if (point == std::string_view::npos || point == 0 || point + 1 == nom.size()) {
        return false;
    }
    const std::string extension = texte::minuscules(nom.substr(point + 1));
    return extension == "tmp" || logiciels::est_extension_propre(extension);
}

} // namespace velk::exports
