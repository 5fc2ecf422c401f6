#pragma once
// The desktop shell, from the module the executable holds: loaded on the first call only, so that
// a run without windows never maps GTK and WebKit.

#include <memory>

#include "plateforme/coquille.hpp"
#include "socle/resultat.hpp"

namespace velk::plateforme::module {

// The GTK shell of the held module; nothing (an empty pointer) when the desktop cannot be
// opened. A failure says why the module could not be loaded.
Resultat<std::unique_ptr<Coquille>> creer_coquille_gtk(ReglagesCoquille reglages);

} // namespace velk::plateforme::module
