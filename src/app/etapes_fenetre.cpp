/*
 * Turns the start-up work of the display and the main window into named steps for the set-up hook.
 * Creating a step runs none of that work: the body waits for a Preparation and reaches the
 * application through it. The three event steps share one helper, which builds the handler and
 * registers it on the main window when the step runs.
 */
#include "app/etapes_fenetre.hpp"

#include <string>

#include <fmt/format.h>

#include "app/affichage.hpp"
#include "app/fenetre_principale.hpp"
#include "etat/journal.hpp"
#include "interface/acces.hpp"
#include "noyau/appli.hpp"
#include "plateforme/coquille.hpp"

namespace velk::main {

namespace {

Etape gestionnaire(std::string_view nom, RappelFenetre (*fabrique)(app::Appli&, ServicesFenetre),
                   ServicesFenetre services) {
    // The step owns the services, and each run passes a copy to the factory: the closure is not
    // mutable, so its own copy stays whole.
    return dans_le_crochet(nom, [fabrique, services = std::move(services)](Preparation& p) {
        return p.appli.coquille().sur_evenement_fenetre(acces::FENETRE_PRINCIPALE,
                                                        fabrique(p.appli, services));
    });
}

} // namespace

Etape etape_moteur_web() {
    return dans_le_crochet("version du moteur web", [](Preparation& p) -> Resultat<void> {
        affichage::noter_moteur(p.appli);
        return {};
    });
}

Etape etape_reinitialisation_affichage() {
    return dans_le_crochet("réinitialisation de l'affichage", [](Preparation& p) -> Resultat<void> {
        affichage::reinitialiser_si_demande(p.appli);
        return {};
    });
}

Etape etape_fenetre_principale() {
    return dans_le_crochet("main::creer_fenetre_principale", [](Preparation& p) {
        auto r = creer_fenetre_principale(p.appli);
        if (!r) {
            journal::noter(
                p.appli,
                fmt::format("erreur affichage : fenêtre principale non créée ({})", r.error()));
        }
        return r;
    });
}

Etape etape_guet_affichage() {
    auto guet = fil("affichage::guetter_premier_rendu", affichage::guetter_premier_rendu);
    // Only the body of the thread step is wrapped; its name and kind are kept as `fil` set them.
    return Etape{guet.nom, guet.genre,
                 [faire = std::move(guet.faire)](Preparation& p) -> Resultat<void> {
                     // Asked when the step runs, since the shell is reached through the
                     // Preparation. Skipping the watchdog is a success.
                     if (!p.appli.coquille().dessine_les_pages()) {
                         return {};
                     }
                     return faire(p);
                 }};
}

Etape etape_fil_dormant() {
    return tache_fond("main::fil_dormant", fil_dormant);
}

Etape etape_sur_focus(ServicesFenetre services) {
    return gestionnaire("main::sur_focus", sur_focus, std::move(services));
}

Etape etape_sur_glisser_deposer(ServicesFenetre services) {
    return gestionnaire("main::sur_glisser_deposer", sur_glisser_deposer, std::move(services));
}

Etape etape_garder_fermeture(ServicesFenetre services) {
    return gestionnaire("main::garder_fermeture", garder_fermeture, std::move(services));
}

} // namespace velk::main
