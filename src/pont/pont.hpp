#pragma once
// The local bridge: the settings the service's site changes through it.

#include <string>
#include <variant>
#include <vector>

#include "socle/resultat.hpp"

namespace velk::app {
class Appli;
}

namespace velk::pont {

// Start the program when the user opens a session, or not.
struct DemarrageSession {
    bool actif = false;
};
// Stop following that activity's folder on this computer.
struct OublierActivite {
    std::string org;
};
// Stop watching that watched folder.
struct RetirerVeille {
    std::string id;
};

using Reglage = std::variant<DemarrageSession, OublierActivite, RetirerVeille>;

// Applies the items in order and stops at the first that fails, whose user text is the result;
// the items before it stay applied. Runs on the caller's thread and may block on the disk and
// on the registry's locks.
Resultat<void> appliquer_reglages(app::Appli& appli, const std::vector<Reglage>& reglages);

} // namespace velk::pont
