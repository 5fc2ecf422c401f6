/*
 * Looks for one marker file in the data folder and reports the welcome as due while the file
 * cannot be found.
 */
#include "commandes/accueil.hpp"

#include <filesystem>
#include <system_error>

#include "etat/chemins.hpp"

namespace velk::main {

bool accueil_a_montrer(app::Appli& appli) {
    const auto marqueur = chemins::fichier_donnees_sans_creer(appli, MARQUEUR_ACCUEIL);
    if (!marqueur) {
        return false;
    }
    std::error_code erreur;
    const auto etat = std::filesystem::status(*marqueur, erreur);
    return erreur || !std::filesystem::exists(etat);
}

} // namespace velk::main
