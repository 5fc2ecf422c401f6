#pragma once
// The program's updates: the checks (periodic, on the main window's focus, from the tray), the
// background download of a newer version and its installation at a quiet moment, the manual
// sequence the tray's question starts, the site's and the panel's install buttons, and the
// restart that follows an installation.
//
// The updater itself is a platform component (plateforme/actualiseur.hpp). Everything here
// reaches it through `construire_actualiseur`, which tests point at a double.

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "alertes/derniere_verification.hpp"
#include "plateforme/actualiseur.hpp"
#include "socle/resultat.hpp"

namespace velk::app {
class Appli;
}

namespace velk::maj {

// One menu entry: the tray icon's id and the entry's id.
struct EntreeMaj {
    std::string barre;
    std::string entree;
    bool operator==(const EntreeMaj&) const = default;
};

// Managed state: the update check's menu entries, behind their lock (held only to copy or change
// the list).
struct EntreesMaj {
    std::mutex verrou;
    std::vector<EntreeMaj> entrees;
};

// Managed state: the version of the last update a check found, kept for the run.
struct Maj {
    std::mutex verrou;
    std::optional<std::string> version;
};

// An update downloaded and checked, waiting to be installed.
struct Prete {
    plateforme::MiseAJour maj;
    std::shared_ptr<plateforme::PaquetTelecharge> paquet;
};
// Managed state: the one slot of the ready update. Whoever takes it out installs it.
struct MajPrete {
    std::mutex verrou;
    std::optional<Prete> contenu;
};

// `maj::DERNIERE_VERIFICATION`: the time of the last automatic update check, a managed state
// object (alertes/derniere_verification.hpp).
DerniereVerification& DERNIERE_VERIFICATION(app::Appli& appli);

// A check runs (one at a time, whatever started it).
std::atomic<bool>& VERIFICATION_EN_COURS(app::Appli& appli);
// An installation waits for calm or runs: studio mode starts no upload batch meanwhile.
std::atomic<bool>& MAJ_EN_ATTENTE(app::Appli& appli);
// A package is being put in place, or was (the program then restarts): whichever road sets it
// first installs, and every other road installs nothing.
std::atomic<bool>& INSTALLATION_EN_COURS(app::Appli& appli);

// The tray's update line while a manual installation waits, downloads or installs.
std::optional<std::string> LIGNE_BARRE(app::Appli& appli);
void noter_ligne_barre(app::Appli& appli, std::optional<std::string> texte);

// --- The updater ---

using FabriqueActualiseur =
    std::function<Resultat<std::unique_ptr<plateforme::Actualiseur>>(app::Appli&)>;
// Managed state: how the updater is built. Empty: the platform's, from the configuration.
struct Actualiseurs {
    std::mutex verrou;
    FabriqueActualiseur fabrique;
};
// The platform updater's settings: the configured manifest address and key, the running
// version, the program's executable and the program's HTTP client.
Resultat<plateforme::ReglagesActualiseur> reglages_actualiseur(app::Appli& appli);
// "Build the updater from the configuration"; its failure counts as a check error.
Resultat<std::unique_ptr<plateforme::Actualiseur>> construire_actualiseur(app::Appli& appli);

// The check of a built updater, or the builder's failure as the check's error.
boost::asio::awaitable<Resultat<std::optional<plateforme::MiseAJour>>>
chercher(const Resultat<std::unique_ptr<plateforme::Actualiseur>>& actualiseur);

// --- Checks ---

inline constexpr std::string_view TEXTE_RECHERCHE = "Recherche en cours…";
inline constexpr std::string_view TEXTE_CHERCHER = "Rechercher les mises à jour…";
inline constexpr std::string_view FICHIER_VERSION_ECARTEE = "version-ecartee";
inline constexpr std::string_view EVENEMENT_MAJ_PRETE = "maj-prete";
inline constexpr std::string_view EVENEMENT_MAJ_FOND = "velk-bureau-maj";

// The periodic check: the first 5 s after start, then every 60 s a look that checks when the
// last automatic check is 900 s old (or in the future). Never ends.
boost::asio::awaitable<void> boucle_verification(app::Appli& appli);
// The automatic check the main window's focus starts.
boost::asio::awaitable<void> verifier_au_focus(app::Appli& appli);
// The focus handler's slot: starts `verifier_au_focus` on the shell's run time.
void lancer_verification_au_focus(app::Appli& appli);
// The tray entry "maj-chercher": the entries relabelled and disabled, a manual check, back.
boost::asio::awaitable<void> action_barre(app::Appli& appli);
// One check, manual (dialogs, the question, the manual installation) or automatic (a background
// download and a waiter). Returns at once when another check runs.
boost::asio::awaitable<void> verifier(app::Appli& appli, bool manuel);

// The version held in MajPrete, if any.
std::optional<std::string> version_prete(app::Appli& appli);
// The version of `Maj`: the update on offer, if any.
std::optional<std::string> version_offerte(app::Appli& appli);

// The shell's message dialog with its one button, on the blocking pool; returns once closed.
boost::asio::awaitable<void> avertir(app::Appli& appli, std::string titre, std::string texte);
// The question of a manual check: true only for "Installer et relancer".
boost::asio::awaitable<bool> proposer(app::Appli& appli, std::string trouvee, std::string courante);

// --- Installation ---

// An entry of the upload queue waits or sends.
bool envois_en_cours(app::Appli& appli);
// Sets MAJ_EN_ATTENTE and returns once no upload waits or sends and no deposit runs (looking
// every 5 s; the journal says once per call that it waits).
boost::asio::awaitable<void> attendre_le_calme(app::Appli& appli);
// Body of the quiet-moment waiter's thread: every 30 s, while an update is ready, installs it
// once no upload or deposit runs, Live does not and the main window is not in use. After an
// installation that failed and kept its package, it looks again 15 minutes later.
void attendre_moment_calme(app::Appli& appli, std::stop_token arret);
// Starts a waiter's thread; with `si_aucun`, only when none runs.
void lancer_attentif(app::Appli& appli, bool si_aucun);
// The discreet-restart marker in the data folder: the main window built at the next start takes
// no focus, and removes it.
inline constexpr std::string_view MARQUEUR_RELANCE_DISCRETE = "relance-discrete";
// Installs the update taken out of MajPrete, writes the discreet-restart marker and asks the
// shell to restart. Returns when nothing was ready or the installation failed: true when it
// failed and its package, still whole, is back in MajPrete for another quiet moment (a package
// the failure may have spoilt is dropped; the next automatic check downloads it again).
// Blocking.
bool installer_et_relancer(app::Appli& appli, std::string_view raison);
// Keeps a copy of the installed application bundle, where the program runs from one.
void garder_version_precedente(app::Appli& appli);
// The site's install button: the wait for calm, then the installation of the ready update.
boost::asio::awaitable<void> installer_au_clic(app::Appli& appli);
// The manual installation after the user said "Installer et relancer" to the question of a
// check: wait for calm, download with the tray line following it, wait again, install, restart;
// on a failure, the line cleared and the failure dialog.
boost::asio::awaitable<void> sequence_manuelle(app::Appli& appli,
                                               plateforme::Actualiseur& actualiseur,
                                               plateforme::MiseAJour trouvee);
// The panel's install button (page command `maj_installer`): checks, downloads and installs
// now, or gives the sentence of its refusal or failure. The window guard is the dispatcher's.
boost::asio::awaitable<Resultat<void>> installer_depuis_le_panneau(app::Appli& appli);

} // namespace velk::maj
