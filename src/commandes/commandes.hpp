#pragma once
// Page commands: the one handler of the named commands that the program's own pages (the panel
// in "envois", the renders page in "rendus") invoke through the shell. Each call gets exactly one
// answer, a JSON value or a text.
//
// Kept light: the entry point includes it. The table, the argument readers and the bodies are in
// commandes_interne.hpp.

#include "plateforme/coquille.hpp"

namespace velk::app {
class Appli;
}

namespace velk::commandes {

// True when the name is one of the 59 commands: the responder is then settled by the dispatcher
// or by the task it started. False for any other name, and nothing is touched.
// Called on the shell's loop thread; it never waits on the network or a dialog.
bool distribuer(app::Appli& appli, const plateforme::Invocation& invocation,
                const plateforme::RepondeurCommande& repondeur);

// The shell's command handler: `distribuer`, and the shell's own "Command {} not found" for a
// name it does not handle.
plateforme::GestionnaireCommande gestionnaire(app::Appli& appli);

} // namespace velk::commandes
