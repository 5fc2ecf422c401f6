/*
 * Runs the uninstall explanation as a coroutine that hands the blocking dialog to a pool, and
 * separately picks cookie leftovers out of a folder listing. The dialog's answer is dropped, so
 * confirming and closing end alike.
 */
#include "alertes/desinstaller.hpp"

#include <array>
#include <string>

#include <fmt/format.h>

#include "etat/inventaire.hpp"
#include "etat/journal.hpp"
#include "etat/texte.hpp"
#include "interface/configuration.hpp"
#include "noyau/appli.hpp"
#include "plateforme/coquille.hpp"
#include "socle/runtime.hpp"
#include "velk/reglages_construction.hpp"

namespace velk::desinstaller {

bool expliquer_windows(app::Appli& appli) {
    plateforme::Message message;
    message.titre = std::string(TITRE);
    message.texte = std::string(TEXTE);
    const auto reponse = plateforme::attendre_message(appli.coquille(), std::move(message));
    // Whichever button was chosen counts as a confirmation; an answer without one gives false.
    return reponse.bouton.has_value();
}

// Holds `appli` by reference across the wait, so it must outlive the dialog.
boost::asio::awaitable<void> desinstaller(app::Appli& appli) {
    try {
        (void)co_await socle::bloquant([&appli] { return expliquer_windows(appli); });
    } catch (const std::exception& erreur) {
        // A dialog that could not be shown leaves nothing to undo.
        journal::noter(
            appli, fmt::format("désinstallation : explication non affichée ({})", erreur.what()));
    }
}

// The listing keeps its position between calls: calling again with the same one resumes after the
// entry last returned.
std::optional<std::filesystem::path> restes_de_cookies(inventaire::Listage& listage) {
    static const std::array<std::string, 3> PREFIXES = {
        std::string(construction::IDENTIFIANT) + ".binarycookies_tmp_",
        std::string(IDENTIFIANT_COOKIES) + ".binarycookies_tmp_",
        std::string(configuration::NOM_PAQUET) + ".binarycookies_tmp_"};
    while (auto entree = listage.suivant()) {
        // A name that is not valid text has no text to compare.
        if (!texte::est_utf8(entree->nom)) {
            // One unreadable name is passed over without ending the search.
            continue;
        }
        for (const auto& prefixe : PREFIXES) {
            if (entree->nom.starts_with(prefixe)) {
                return listage.chemin_de(*entree);
            }
        }
    }
    return std::nullopt;
}

} // namespace velk::desinstaller
