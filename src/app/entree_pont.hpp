#pragma once
// Requests of the scheme "velk-bureau": the shell calls the handler on its loop for each one;
// the handler starts one task per request on the shell's run time and returns at once, so a slow
// request never holds the others. The reply is handed to the responder exactly as the bridge
// gives it, with no time limit of the entry's own.

#include "plateforme/coquille.hpp"
#include "pont/pont.hpp"

namespace velk::app {
class Appli;
}

namespace velk::main {

// The shell's handler of the scheme. `traiter` is the bridge's handler (tests give their own).
void sur_requete_pont(app::Appli& appli, plateforme::RequeteSchema requete,
                      plateforme::Repondeur repondeur, pont::Traitement traiter = pont::traiter);

} // namespace velk::main
