#pragma once
// The slots through which the rest of the program changes what the tray icon and its menu show.
//
// Background code never holds the menu: it calls a slot, which carries the change to the shell
// (the shell does it on its loop and waits there). A slot is filled once, at the tray step of the
// set-up hook; a call made while it is empty does nothing. Never call a slot while holding a lock
// the loop thread may want.

#include <optional>
#include <string>

#include "noyau/crochet_appel.hpp"

namespace velk::app {
class Appli;
}

namespace velk::main {

// A slot filled at most once whose callable gives nothing back (noyau/crochet_appel.hpp).
template <class... A> using Crochet = CrochetAppel<void(A...)>;

// Status lines and tooltip: renders line, sync line, optional title.
struct LignesBarre
    : Crochet<const std::string&, const std::string&, const std::optional<std::string>&> {};
// Label of the pause item: whether uploads are suspended now.
struct TextePause : Crochet<bool> {};
// Check mark of the automatic-renders item.
struct CocheRendus : Crochet<bool> {};
// A system notification of the tray status task: title, body.
struct PoserNotification : Crochet<const std::string&, const std::string&> {};

// The slots of this application.
LignesBarre& LIGNES_BARRE(app::Appli& appli);
TextePause& TEXTE_PAUSE(app::Appli& appli);
CocheRendus& COCHE_RENDUS(app::Appli& appli);
PoserNotification& POSER_NOTIFICATION(app::Appli& appli);

} // namespace velk::main
