#pragma once
// The set-up hook's steps of the display and the main window, in the hook's order: the engine's
// line, the reset of the web view's data when the watchdog asked for it, the main window, the
// display watchdog, then the window's three event handlers. Each one takes the place of the
// entry of the same name in the hook's list.

#include "app/evenements_fenetre.hpp"
#include "app/preparer.hpp"

namespace velk::main {

// "version du moteur web": affichage::noter_moteur.
Etape etape_moteur_web();
// "réinitialisation de l'affichage": affichage::reinitialiser_si_demande, before any web view.
Etape etape_reinitialisation_affichage();
// "main::creer_fenetre_principale": builds the main window; its failure is logged
// "erreur affichage : fenêtre principale non créée ({})" and ends the start.
Etape etape_fenetre_principale();
// "affichage::guetter_premier_rendu": the watchdog on its own thread, which the paint signal of
// the main window's hook script stops through the bridge's route "peint". A shell that draws no
// page (the headless one) could never paint: there it is not started.
Etape etape_guet_affichage();
// "main::fil_dormant", on FOND.
Etape etape_fil_dormant();
// "main::sur_focus", "main::sur_glisser_deposer", "main::garder_fermeture", registered on
// "principale" in that order, with what they call out to.
Etape etape_sur_focus(ServicesFenetre services);
Etape etape_sur_glisser_deposer(ServicesFenetre services);
Etape etape_garder_fermeture(ServicesFenetre services);

} // namespace velk::main
