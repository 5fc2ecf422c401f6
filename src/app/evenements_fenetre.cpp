/*
 * Builds the main window's three event handlers and registers them. Every handler looks at the
 * event's kind first and ignores the kinds that are not its own. The update check and the deposit
 * are handed to tasks on the shell's run time, while the close guard works inside the call,
 * because its answer goes back in the event itself. The handlers hold the application by
 * reference, so it must outlive them.
 */
#include "app/evenements_fenetre.hpp"

#include <chrono>

#include <boost/asio/awaitable.hpp>
#include <fmt/format.h>

#include "alertes/maj.hpp"
#include "envois/depots.hpp"
#include "etat/journal.hpp"
#include "interface/acces.hpp"
#include "noyau/appli.hpp"
#include "noyau/runtime_coquille.hpp"
#include "plateforme/coquille.hpp"
#include "socle/horloge.hpp"

namespace velk::main {

namespace {

std::int64_t secondes_mur() {
    return std::chrono::duration_cast<std::chrono::seconds>(
               socle::horloge::mur().time_since_epoch())
        .count();
}

// The deposit's own work goes to the blocking pool: this task only hands the paths over.
boost::asio::awaitable<void>
lancer_depot_glisse(std::function<void(std::vector<std::filesystem::path>)> deposer,
                    std::vector<std::filesystem::path> chemins) {
    deposer(std::move(chemins));
    co_return;
}

// The callable is taken by value, so the coroutine's frame keeps its own copy: the handler that
// started it may have returned before the body runs.
boost::asio::awaitable<void> verifier_au_focus(std::function<void()> verifier) {
    verifier();
    co_return;
}

} // namespace

RappelFenetre sur_focus(app::Appli& appli, ServicesFenetre services) {
    return [&appli, services = std::move(services)](plateforme::EvenementFenetre& e) {
        if (e.genre != plateforme::GenreEvenementFenetre::focus) {
            return;
        }
        // Stored for a gain and a loss alike, before the early return, so the flag stays right
        // even when no update check is wired.
        FENETRE_ACTIVE.store(e.focus);
        if (!e.focus || !services.verifier_maj) {
            return;
        }
        // The reservation comes last: a loss of focus, or a window without a check to run, leaves
        // the time of the last check untouched.
        if (reserver_verification(maj::DERNIERE_VERIFICATION(appli), secondes_mur())) {
            try {
                lancer_coquille(verifier_au_focus(services.verifier_maj));
            } catch (const std::exception& erreur) {
                // The periodic check still comes.
                journal::noter(appli, fmt::format("mise à jour : vérification au focus non "
                                                  "lancée ({})",
                                                  erreur.what()));
            }
        }
    };
}

RappelFenetre sur_glisser_deposer(app::Appli& appli, ServicesFenetre services) {
    return [&appli, services = std::move(services)](plateforme::EvenementFenetre& e) {
        if (e.genre != plateforme::GenreEvenementFenetre::glisser) {
            return;
        }
        using plateforme::EtapeGlisser;
        // Entering and hovering give true, every other step false. A drop therefore also tells the
        // page that nothing hovers any more, before the deposit is started.
        const bool dedans = e.glisser == EtapeGlisser::entree || e.glisser == EtapeGlisser::survol;
        (void)appli.coquille().emettre(EVENEMENT_SURVOL,
                                       dedans ? R"({"dedans":true})" : R"({"dedans":false})");
        if (e.glisser == EtapeGlisser::depot) {
            auto deposer = services.deposer;
            // Unlike the other two services, an empty one is not skipped here: the drop goes to
            // depots::lancer.
            if (!deposer) {
                deposer = [&appli](std::vector<std::filesystem::path> chemins) {
                    depots::lancer(appli, std::move(chemins));
                };
            }
            try {
                // The callable and the paths are copied, not moved: if the launch throws, the
                // fallback below still needs both, and its log line counts the paths.
                lancer_coquille(lancer_depot_glisse(deposer, e.chemins));
            } catch (const std::exception&) {
                // No run time to hand the paths over from: they are handed over here, so that
                // the drop is not lost (the deposit says itself what becomes of it).
                try {
                    deposer(e.chemins);
                } catch (const std::exception& erreur) {
                    journal::noter(appli, fmt::format("dépôt non traité ({} chemin(s)) : {}",
                                                      e.chemins.size(), erreur.what()));
                }
            }
        }
    };
}

RappelFenetre garder_fermeture(app::Appli& appli, ServicesFenetre services) {
    return [&appli, services = std::move(services)](plateforme::EvenementFenetre& e) {
        if (e.genre != plateforme::GenreEvenementFenetre::fermeture_demandee ||
            !services.envois_en_cours) {
            return;
        }
        bool en_cours = false;
        try {
            // Called directly rather than in a task, since the window's fate must be settled
            // before this handler returns.
            en_cours = services.envois_en_cours();
        } catch (const std::exception& erreur) {
            // A queue that cannot be read is no proof that nothing is pending: the window only
            // hides, as it does while uploads run.
            journal::noter(appli, fmt::format("envoi : file illisible à la fermeture ({}), la "
                                              "fenêtre est seulement cachée",
                                              erreur.what()));
            en_cours = true;
        }
        if (!en_cours) {
            return; // the window closes as any other
        }
        // The refusal is set before the window is looked up, so the close stays refused whether or
        // not there is a window to hide.
        e.refuser_fermeture = true;
        auto& coquille = appli.coquille();
        if (coquille.fenetre_existe(acces::FENETRE_PRINCIPALE)) {
            (void)coquille.cacher(acces::FENETRE_PRINCIPALE);
        }
    };
}

// Stops at the first registration that fails and returns its error; handlers registered before it
// are not taken back. Each handler gets its own copy of the services.
Resultat<void> enregistrer_evenements_fenetre(app::Appli& appli, std::string_view etiquette,
                                              const ServicesFenetre& services) {
    auto& coquille = appli.coquille();
    if (auto r = coquille.sur_evenement_fenetre(etiquette, sur_focus(appli, services)); !r) {
        return r;
    }
    if (auto r = coquille.sur_evenement_fenetre(etiquette, sur_glisser_deposer(appli, services));
        !r) {
        return r;
    }
    return coquille.sur_evenement_fenetre(etiquette, garder_fermeture(appli, services));
}

} // namespace velk::main
