#include "app/sortie.hpp"

#include "etat/registre.hpp"
#include "plateforme/coquille.hpp"

namespace velk::main {

void sur_evenement(app::Appli& appli, const plateforme::EvenementExecution& evenement) {
    if (evenement.genre == plateforme::GenreEvenementExecution::sortie) {
        // The registry writer reports its own failures; the exit goes on whatever happens.
        registre::ecrire_avant_sortie(appli);
    }
}

} // namespace velk::main
