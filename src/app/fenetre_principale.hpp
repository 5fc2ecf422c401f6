#pragma once
// The main window "principale": the embedded opening page first, which moves on to the site by
// itself; into every page the hook script, preceded by the two lines that tell it how to reach
// the local bridge.

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "service/montrer_fenetre.hpp"
#include "socle/resultat.hpp"

namespace velk::app {
class Appli;
}
namespace velk::plateforme {
struct ChargementPage;
struct ReglagesFenetre;
} // namespace velk::plateforme

namespace velk::main {

inline constexpr std::string_view TITRE_PRINCIPALE = "VELK";
inline constexpr std::string_view PAGE_OUVERTURE = "ouverture.html";
// The web views reach the bridge at its scheme's own address on this platform.
inline constexpr std::string_view ADRESSE_PONT = "velk-bureau://localhost/";

// The main window's user agent; its last word tells the site that it runs in the program.
std::string agent_utilisateur(std::string_view version);

// The text run at the start of every page of the main window: the protocol line, the bridge's
// address line, then the hook script as the program stores it.
std::string script_initial(std::string_view adresse_pont = ADRESSE_PONT);

// The window's settings as `creer_fenetre_principale` builds them (markers read, the
// discreet-restart marker consumed).
plateforme::ReglagesFenetre reglages_fenetre_principale(app::Appli& appli);

// Builds the main window; the shell's error unchanged when it cannot. Callers call it only when
// "principale" is absent.
Resultat<void> creer_fenetre_principale(app::Appli& appli);

// The page-load handler: a finished load is logged "page chargée : {}".
std::function<void(const plateforme::ChargementPage&)> sur_page_chargee(app::Appli& appli);

// A failed load of a site page in the main window: the window goes to the opening page with that
// address as its target, and the page goes back to it once the site answers. The web view's own
// error page is never shown for a site page. Other addresses are left to the shell. When the same
// address fails a third time within 30 s of the previous return, the window stays where it is for
// `PAUSE_RETOUR_OUVERTURE` before it goes back to the opening page: no bounce without a pause.
inline constexpr std::chrono::seconds PAUSE_RETOUR_OUVERTURE{5};
std::function<bool(const std::string& adresse, const std::string& raison)>
sur_echec_chargement(app::Appli& appli);
// The opening page's address that leads to `adresse` once the site answers; nothing when
// `adresse` is not a page of the site whose origin is `site`.
std::optional<std::string> ouverture_vers(std::string_view adresse, std::string_view site);

} // namespace velk::main
