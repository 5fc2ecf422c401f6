/*
 * Brings a window forward in two stages: restore, show and focus at once, then a polling task that
 * gives the focus again when the window is really up. The short overload only supplies the
 * launcher for that task, and drops the task when the shell has no run time.
 */
#include "service/montrer_fenetre.hpp"

#include <chrono>
#include <exception>

#include <fmt/format.h>

#include "etat/journal.hpp"
#include "noyau/appli.hpp"
#include "noyau/taches.hpp"
#include "plateforme/coquille.hpp"
#include "socle/horloge_asio.hpp"
#include "socle/runtime.hpp"

namespace velk::main {

void montrer_fenetre(app::Appli& appli, std::string etiquette) {
    // The waiting task ends with the application, which it holds.
    montrer_fenetre(appli, std::move(etiquette), [&appli](boost::asio::awaitable<void> tache) {
        if (auto runtime = appli.runtime_coquille()) {
            lancer_tache(appli, runtime->get(), std::move(tache));
        }
    });
}

void montrer_fenetre(app::Appli& appli, std::string etiquette,
                     const std::function<void(boost::asio::awaitable<void>)>& lancer) {
    auto& coquille = appli.coquille();
    (void)coquille.restaurer(etiquette);
    (void)coquille.montrer(etiquette);
    (void)coquille.donner_focus(etiquette);
    // Comes after the three direct calls, so a launcher that throws cannot keep the window from
    // being shown.
    try {
        lancer(attendre_fenetre(appli, std::move(etiquette)));
    } catch (const std::exception& erreur) {
        // Without the shell's run time the window is still up; only the second focus is lost.
        journal::noter(appli, fmt::format("affichage : fenêtre montrée sans second essai ({})",
                                          erreur.what()));
    }
}

boost::asio::awaitable<void> attendre_fenetre(app::Appli& appli, std::string etiquette) {
    auto& coquille = appli.coquille();
    constexpr int CONTROLES = 20;
    for (int i = 1; i <= CONTROLES; ++i) {
        const bool visible = coquille.est_visible(etiquette).value_or(false);
        // An unreadable visibility counts as hidden and polling goes on; an unreadable minimized
        // state counts as not minimized.
        if (visible && !coquille.est_minimisee(etiquette).value_or(false)) {
            (void)coquille.donner_focus(etiquette);
            co_return;
        }
        // No wait follows the last check: 20 checks make 19 waits, about 950 ms.
        if (i < CONTROLES) {
            co_await socle::horloge::dormir(std::chrono::milliseconds(50));
        }
    }
}

} // namespace velk::main
