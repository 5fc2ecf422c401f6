#include "suivi/lancer_rangement.hpp"

#include "noyau/appli.hpp"
#include "noyau/taches.hpp"
#include "socle/runtime.hpp"
#include "suivi/rangement_commande.hpp"

namespace velk::main {

boost::asio::awaitable<void> lancer_rangement(app::Appli& appli) {
    co_await rangement::lire_commande(appli);
    co_await rangement::une_fois_par_version(appli);
    // Started like the hook's own tasks, so that an application that goes away (a test's) stops
    // the loop where it waits.
    if (auto runtime = appli.runtime_fond()) {
        lancer_tache(appli, runtime->get(), rangement::boucle(appli));
    }
}

} // namespace velk::main
