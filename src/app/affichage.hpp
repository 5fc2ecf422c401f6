#pragma once
// The display checks and the display watchdog. A main window whose page never paints shows the
// user nothing: the watchdog waits for the page's first paint (the bridge route "peint" raises
// PREMIER_RENDU), restarts the program drawing without the graphics processor when none comes,
// and when even that does not paint, asks the user what to do. At the next start the checks act
// on what it asked for: the engine's line in the journal, and the reset of the web view's data
// that keeps the user signed in.

#include <filesystem>
#include <stop_token>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "noyau/premier_rendu.hpp"

namespace velk::app {
class Appli;
}
namespace velk::plateforme {
struct DossiersVueWeb;
}

namespace velk::affichage {

// Markers in the data folder; only their presence counts.
inline constexpr std::string_view MARQUEUR_SANS_GPU = "affichage-sans-gpu";
inline constexpr std::string_view MARQUEUR_REINITIALISER = "affichage-reinitialiser";

inline constexpr std::string_view TITRE_BLOQUE = "Affichage bloqué";
inline constexpr std::string_view MESSAGE_BLOQUE =
    "VELK ne s'affiche pas sur ce PC.\n\n« Réinitialiser l'affichage » vide les données de la "
    "fenêtre sans te déconnecter, puis relance VELK. Tes fichiers ne sont pas touchés.";
inline constexpr std::string_view BOUTON_REESSAYER = "Réessayer";
inline constexpr std::string_view BOUTON_REINITIALISER = "Réinitialiser l'affichage";
inline constexpr std::string_view BOUTON_NAVIGATEUR = "Ouvrir dans le navigateur";

// Logs which engine will draw the windows: "affichage : WebKitGTK {}{}" (", sans GPU" with the
// marker), or "erreur affichage : WebKitGTK introuvable ({})".
void noter_moteur(app::Appli& appli);

// What a reset keeps of the web view's data, relative to its data folder: the cookie store that
// holds the sign-in, with its journal files.
std::vector<std::filesystem::path> elements_gardes(const plateforme::DossiersVueWeb& dossiers);

// When the watchdog asked for it, empties the web view's data (its data and cache folders),
// keeping the items above. Run before any web view exists. Once per request: the marker goes
// first, whatever follows.
void reinitialiser_si_demande(app::Appli& appli, const plateforme::DossiersVueWeb& dossiers);
// The same over the program's own web view folders.
void reinitialiser_si_demande(app::Appli& appli);

// The watchdog thread's body (started right after the main window was built).
void guetter_premier_rendu(app::Appli& appli, std::stop_token arret);

} // namespace velk::affichage

namespace velk::main {

// A task that sleeps 10 s at a time for the life of the process, and does nothing else. It
// waits on FOND rather than holding a thread of its own for that.
boost::asio::awaitable<void> fil_dormant(app::Appli& appli);

} // namespace velk::main
