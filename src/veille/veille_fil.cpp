// The folder watcher's thread: the rounds with the intake of watched files.

#include <fmt/format.h>

#include "etat/journal.hpp"
#include "socle/nom_fil.hpp"
#include "veille/guet.hpp"
#include "veille/importation.hpp"

namespace velk::veille {

void guetter(app::Appli& appli, std::shared_ptr<plateforme::FileVeille> file,
             std::stop_token arret) {
    socle::nommer_fil("velk-veille");
    auto veilleur = plateforme::creer_veilleur(file);
    if (!veilleur) {
        journal::noter(appli, fmt::format("veille impossible : {}", veilleur.error().message));
        return;
    }
    // A stop request closes the queue, which wakes the round's wait at once, whatever the clock.
    std::stop_callback fermer(arret, [file] { file->fermer(); });
    Guet guet(appli, std::move(*veilleur), file, importation::traiter_recents);
    while (!arret.stop_requested()) {
        guet.tour();
    }
}

} // namespace velk::veille
