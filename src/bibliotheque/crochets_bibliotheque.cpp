/*
 * Hands out the library's slots, held in the application's own state.
 */
#include "bibliotheque/crochets_bibliotheque.hpp"

#include "noyau/appli.hpp"

namespace velk::main {

CrochetsBibliotheque& CROCHETS_BIBLIOTHEQUE(app::Appli& appli) {
    return appli.etat<CrochetsBibliotheque>();
}

} // namespace velk::main
