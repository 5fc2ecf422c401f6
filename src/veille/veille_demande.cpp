// The folder pickers of the watched folders and of the import plan.

#include <string>

#include "etat/chemins.hpp"
#include "noyau/appli.hpp"
#include "plateforme/coquille.hpp"
#include "veille/importation.hpp"
#include "veille/veille.hpp"

namespace velk {

namespace {

// Blocks the calling thread until the dialog is answered; both pickers differ only by their title.
// No folder gives an empty result, not an error.
std::optional<std::string> dossier_choisi(app::Appli& appli, std::string_view titre) {
    const auto dossier = plateforme::attendre_dossier_local(appli.coquille(), std::string(titre));
    if (!dossier) {
        return std::nullopt;
    }
    // The result is display text from `texte_de`, as in the list sent to the pages, not the
    // folder's native bytes.
    return chemins::texte_de(*dossier);
}

} // namespace

std::optional<std::string> veille::demander_dossier(app::Appli& appli) {
    return dossier_choisi(appli, TITRE_DEMANDE_DOSSIER);
}

std::optional<std::string> importation::choisir_dossier(app::Appli& appli) {
    return dossier_choisi(appli, TITRE_CHOIX_DOSSIER);
}

} // namespace velk
