#pragma once
// The sender the set-up hook puts in `main::NOTIFICATEUR` (noyau/notificateur.hpp).

#include "noyau/notificateur.hpp"

namespace velk::main {

// A notification through the shell's notification service; a failure to show it is dropped
// without a word.
Notificateur::Envoi notificateur_coquille(app::Appli& appli);

} // namespace velk::main
