/*
 * Gives the slots held in the application's own state, so callers share them through `appli`.
 */
#include "suivi/crochets_suivi.hpp"

#include "noyau/appli.hpp"

namespace velk::main {

CrochetsSuivi& CROCHETS_SUIVI(app::Appli& appli) {
    return appli.etat<CrochetsSuivi>();
}

} // namespace velk::main
