/*
 * Passes the one application to four functions in turn, the last filling the mirror slots from
 * this folder.
 */
#include "app/brancher.hpp"

#include "app/crochets_miroir.hpp"
#include "bibliotheque/brancher_bibliotheque.hpp"
#include "miroir/brancher_miroir.hpp"
#include "suivi/brancher_suivi.hpp"

namespace velk::main {

void brancher(app::Appli& appli) {
    brancher_suivi(appli);
    brancher_bibliotheque(appli);
    brancher_miroir(appli);
    remplir_crochets_miroir(appli);
}

} // namespace velk::main
