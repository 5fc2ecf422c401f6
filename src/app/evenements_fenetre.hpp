#pragma once
// The main window's event handlers: the focus (which may start an update check), the files
// dragged over it and dropped on it, and the close guard that keeps the window, hidden, while
// uploads are pending.

#include <filesystem>
#include <functional>
#include <string_view>
#include <vector>

#include "alertes/derniere_verification.hpp"
#include "envois/fenetre_active.hpp"
#include "socle/resultat.hpp"

namespace velk::app {
class Appli;
}
namespace velk::plateforme {
struct EvenementFenetre;
}
namespace velk::maj {
struct DerniereVerification;
}

namespace velk::main {

inline constexpr std::string_view EVENEMENT_SURVOL = "velk-bureau-survol";

// What the handlers call out to, wired by the set-up hook; an empty member is skipped.
struct ServicesFenetre {
    // One scan of the upload queue under its lock: an entry in aiguillage, attente or encours.
    std::function<bool()> envois_en_cours;
    // maj::verifier once, in its automatic form (the task's outcome is not looked at).
    std::function<void()> verifier_maj;
    // depots::lancer with the dropped paths.
    std::function<void(std::vector<std::filesystem::path>)> deposer;
};

using RappelFenetre = std::function<void(plateforme::EvenementFenetre&)>;

RappelFenetre sur_focus(app::Appli& appli, ServicesFenetre services);
RappelFenetre sur_glisser_deposer(app::Appli& appli, ServicesFenetre services);
RappelFenetre garder_fermeture(app::Appli& appli, ServicesFenetre services);

// Registers the three on a window, in the order focus, drag and drop, close.
Resultat<void> enregistrer_evenements_fenetre(app::Appli& appli, std::string_view etiquette,
                                              const ServicesFenetre& services);

} // namespace velk::main
