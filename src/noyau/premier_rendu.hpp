#pragma once
// `affichage::PREMIER_RENDU`: raised by the bridge route "peint" on the main window's first paint,
// watched by the display watchdog (app/affichage.hpp).

#include <atomic>

namespace velk::affichage {

// Never cleared.
inline std::atomic<bool> PREMIER_RENDU{false};

} // namespace velk::affichage
