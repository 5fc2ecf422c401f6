/*
 * Each function gives the application's own slot, created empty on first request. The managed
 * state is keyed by type, so slots with the same signature, such as `TextePause` and
 * `CocheRendus`, stay apart only because they are distinct structs.
 */
#include "noyau/crochets_barre.hpp"

#include "noyau/appli.hpp"

namespace velk::main {

LignesBarre& LIGNES_BARRE(app::Appli& appli) {
    return appli.etat<LignesBarre>();
}

TextePause& TEXTE_PAUSE(app::Appli& appli) {
    return appli.etat<TextePause>();
}

CocheRendus& COCHE_RENDUS(app::Appli& appli) {
    return appli.etat<CocheRendus>();
}

PoserNotification& POSER_NOTIFICATION(app::Appli& appli) {
    return appli.etat<PoserNotification>();
}

} // namespace velk::main
