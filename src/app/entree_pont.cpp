#include "app/entree_pont.hpp"

#include <fmt/format.h>

#include "etat/journal.hpp"
#include "noyau/appli.hpp"
#include "socle/runtime.hpp"

namespace velk::main {

void sur_requete_pont(app::Appli& appli, plateforme::RequeteSchema requete,
                      plateforme::Repondeur repondeur, pont::Traitement traiter) {
    auto runtime = appli.runtime_coquille();
    if (!runtime) {
        // No run time, no task: the request is ended unanswered when its responder goes.
        journal::noter(appli, fmt::format("pont : demande non servie ({})", runtime.error()));
        return;
    }
    runtime->get().lancer(
        pont::servir(appli, std::move(requete), std::move(repondeur), std::move(traiter)));
}

} // namespace velk::main
