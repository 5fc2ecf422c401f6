/*
 * Connects three slots to the mirror and to the file upload, each through a lambda that holds the
 * application by reference, so the application must outlive any call made through them.
 */
#include "app/crochets_miroir.hpp"

#include <utility>

#include "miroir/boucle.hpp"
#include "miroir/rattrapage.hpp"
#include "noyau/crochets_miroir.hpp"
#include "ouvrir/montee.hpp"

namespace velk::main {

void remplir_crochets_miroir(app::Appli& appli) {
    (void)ACTIVER_MIROIR(appli).remplir(
        [&appli](std::string_view org, const std::filesystem::path& racine) {
            miroir::activer(appli, org, racine);
        });
    (void)RATTRAPER_MIROIR(appli).remplir(
        [&appli](std::optional<std::vector<std::string>> projets) {
            // The list arrives by value and is moved on; a call without a list reaches rattraper
            // as an empty optional.
            return miroir::rattraper(appli, std::move(projets));
        });
    (void)MONTER_FICHIERS(appli).remplir([&appli](std::vector<std::filesystem::path> fichiers,
                                                  std::string projet,
                                                  std::filesystem::path dossier) {
        return ouvrir::monter_fichier(std::move(fichiers), appli, std::move(projet),
                                      std::move(dossier));
    });
}

} // namespace velk::main
