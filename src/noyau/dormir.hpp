#pragma once
// The sleep every dedicated thread of an application uses so that it can be stopped.

#include <stop_token>

#include "socle/horloge.hpp"

namespace velk::main {

// Sleeps `duree` on the program's clock, or less when `arret` is asked for meanwhile. False when
// the thread was asked to stop.
bool dormir_sauf_arret(const std::stop_token& arret, socle::horloge::Duree duree);

} // namespace velk::main
