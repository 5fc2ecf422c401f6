#pragma once
// The tray icon and its menu, the three slots through which the rest of the program changes what
// they show, and the handlers of menu choices and icon clicks.
//
// Background code never holds the menu: it calls a slot (noyau/crochets_barre.hpp), which the
// tray step fills.

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "noyau/crochets_barre.hpp"
#include "socle/resultat.hpp"

namespace velk::app {
class Appli;
}
namespace velk::plateforme {
struct EntreeMenu;
struct EvenementIcone;
struct ReglagesFenetre;
} // namespace velk::plateforme

namespace velk::main {

inline constexpr std::string_view ID_BARRE = "velk";
inline constexpr std::string_view INFOBULLE_BARRE = "VELK";

inline constexpr std::string_view TEXTE_SUSPENDRE = "Suspendre les envois";
inline constexpr std::string_view TEXTE_REPRENDRE = "Reprendre les envois";
inline constexpr std::string_view TEXTE_MAJ = "Rechercher les mises à jour…";

inline constexpr std::string_view PAGE_PANNEAU = "index.html";
// The renders page of the window "rendus".
inline constexpr std::string_view PAGE_RENDUS = "rendus.html";

// The menu's fourteen entries in their order, those taken out of the menu hidden but kept.
std::vector<plateforme::EntreeMenu> entrees_barre(bool suspendu, bool feu_vert);
std::string_view texte_pause(bool suspendu);

// The tray step of the set-up hook: the menu, the update entry registered for the update check,
// the three slots, then the icon. The first failure ends it (slots not yet filled stay empty).
Resultat<void> construire_barre(app::Appli& appli);

// The status texts: both lines into their entries, then, when the icon is there, its title and
// its tooltip (the sync line, or "VELK" when it is empty). Failures leave the previous values.
void appliquer_lignes(app::Appli& appli, const std::string& ligne_rendus,
                      const std::string& ligne_synchro, const std::optional<std::string>& titre);

// A menu choice, by the chosen entry's id; an unknown id does nothing. Runs on the loop and
// waits for nothing: long work is started elsewhere.
void sur_menu(app::Appli& appli, const std::string& id);
// A mouse event on the icon: the release of a left click brings the main window forward.
void sur_icone(app::Appli& appli, const plateforme::EvenementIcone& evenement);

// The state window "envois": brought forward when open, else created.
plateforme::ReglagesFenetre reglages_fenetre_envois();
void ouvrir_etat_envois(app::Appli& appli);

// The renders window "rendus" (opened by --rendus only; the tray's renders entries stay inert):
// brought forward when open, else created.
plateforme::ReglagesFenetre reglages_fenetre_rendus();
void ouvrir_rendus(app::Appli& appli);

} // namespace velk::main
