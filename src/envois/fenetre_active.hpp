#pragma once
// Whether the main window has the keyboard focus: the deposit uploads read it to decide how many
// run at once.

#include <atomic>

namespace velk::main {

// Written by the main window's focus handler only (app/evenements_fenetre.hpp).
inline std::atomic<bool> FENETRE_ACTIVE{false};
// `main::PRINCIPALE_ACTIVE`: the same flag, by the name the deposit uploads' limit reads it.
inline std::atomic<bool>& PRINCIPALE_ACTIVE = FENETRE_ACTIVE;

} // namespace velk::main
