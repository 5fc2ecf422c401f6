#pragma once
// The first-run welcome of the panel: shown until the user has read it once, which the marker
// "accueil-vu" in the data folder records.

#include <string_view>

namespace velk::app {
class Appli;
}

namespace velk::main {

inline constexpr std::string_view MARQUEUR_ACCUEIL = "accueil-vu";

// True when the data folder is known and the marker has no readable metadata there; false once
// it can be read, and false without a data folder. Creates nothing.
bool accueil_a_montrer(app::Appli& appli);

} // namespace velk::main
