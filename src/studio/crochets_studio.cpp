/*
 * Reaches the CrochetsStudio held in the given application's state.
 */
#include "studio/crochets_studio.hpp"

#include "noyau/appli.hpp"

namespace velk::main {

CrochetsStudio& CROCHETS_STUDIO(app::Appli& appli) {
    return appli.etat<CrochetsStudio>();
}

} // namespace velk::main
