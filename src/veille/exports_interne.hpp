#pragma once
// What the export filing's sources share.

#include "veille/exports.hpp"

namespace velk::exports::interne {

// A copy of the application's test seams (all empty in the program).
Essai essai(app::Appli& appli);

} // namespace velk::exports::interne
