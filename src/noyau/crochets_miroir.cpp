/*
 * Each accessor looks its slot up in the state of the application it is given, so two applications
 * never share one.
 */
#include "noyau/crochets_miroir.hpp"

#include "noyau/appli.hpp"

namespace velk::main {

ActiverMiroir& ACTIVER_MIROIR(app::Appli& appli) {
    return appli.etat<ActiverMiroir>();
}

RattraperMiroir& RATTRAPER_MIROIR(app::Appli& appli) {
    return appli.etat<RattraperMiroir>();
}

MonterFichiers& MONTER_FICHIERS(app::Appli& appli) {
    return appli.etat<MonterFichiers>();
}

} // namespace velk::main
