// The title key of a path's last component.

#include <filesystem>
#include <string>

#include "etat/texte.hpp"
#include "veille/importation_cles.hpp"

namespace velk::importation {

std::string cle_du_fichier(const std::filesystem::path& chemin) {
    const auto nom = chemin.filename();
    if (nom.empty()) {
        return {};
    }
    return cle_de_titre_nue(texte::utf8_lossy(nom.native()));
}

} // namespace velk::importation
