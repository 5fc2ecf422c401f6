/*
 * Connects studio mode to the mirror by storing in a studio hook a function that passes one file
 * on to the mirror's own sending function.
 */
#include "miroir/brancher_miroir.hpp"

#include <utility>

#include "miroir/montee_fichier.hpp"
#include "studio/crochets_studio.hpp"

namespace velk::main {

void brancher_miroir(app::Appli& appli) {
    (void)CROCHETS_STUDIO(appli).envoyer_version_ou_neuf.remplir(
        [](std::string projet, app::Appli& a, studio::FichierAMonter fichier,
           std::optional<std::string> dossier, std::optional<std::string> fichier_id) {
            // The arguments came by value, so they are moved on without another copy.
            return miroir::envoyer_version_ou_neuf(std::move(projet), a, std::move(fichier),
                                                   std::move(dossier), std::move(fichier_id));
        });
}

} // namespace velk::main
