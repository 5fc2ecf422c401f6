/*
 * Assembles the updater's settings, fills the running version into an updater address and gives
 * the desktop entry's fixed fields. An address from `reglages_maj` may still hold the placeholder,
 * so it goes through `adresse_verification` before use.
 */
#include "interface/configuration.hpp"

#include <algorithm>

#include "velk/reglages_construction.hpp"

namespace velk::configuration {

ReglagesMaj reglages_maj(std::string_view origine_site, std::string_view adresse_construite,
                         std::string_view cle_publique) {
    ReglagesMaj maj;
    maj.adresses.push_back(adresse_construite.empty()
                               ? std::string(origine_site) + std::string(CHEMIN_MAJ)
                               : std::string(adresse_construite));
    maj.cle_publique = std::string(cle_publique);
    maj.mode_installation = std::string(MODE_INSTALLATION);
    return maj;
}

std::string adresse_verification(std::string_view modele, std::string_view version) {
    std::string sortie;
    std::size_t debut = 0;
    for (;;) {
        const std::size_t trouve = modele.find(VERSION_COURANTE, debut);
        if (trouve == std::string_view::npos) {
            sortie += modele.substr(debut);
            return sortie;
        }
        sortie += modele.substr(debut, trouve - debut);
        sortie += version;
        // Resumes after the placeholder in the template, so the inserted version is never searched
        // itself.
        debut = trouve + VERSION_COURANTE.size();
    }
}

EntreeBureau entree_bureau() {
    // The scheme in the MIME type must stay equal to `SCHEMA_LIENS`.
    return {NOM_PRODUIT, construction::IDENTIFIANT, "x-scheme-handler/velk-bureau;"};
}

} // namespace velk::configuration
