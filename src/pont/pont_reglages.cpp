// Settings items of the bridge.

#include "pont/pont.hpp"

#include <fmt/format.h>

#include "activites/activite.hpp"
#include "etat/erreurs.hpp"
#include "etat/journal.hpp"
#include "noyau/appli.hpp"
#include "plateforme/coquille.hpp"
#include "veille/veille.hpp"

namespace velk::pont {

namespace {

// Visitor for std::visit, with one overload for each kind of Reglage: a new kind without its own
// overload does not compile.
struct Application {
    app::Appli& appli;

    Resultat<void> operator()(const DemarrageSession& reglage) const {
        if (auto regle = appli.coquille().regler_demarrage_auto(reglage.actif); !regle) {
            return Echec(erreurs::demarrage_refuse(appli, regle.error()));
        }
        // Noted after the shell has accepted, so a refused change leaves no such line.
        journal::noter(appli, fmt::format("lancement à l'ouverture de session (pont) : {}",
                                          reglage.actif ? "oui" : "non"));
        return {};
    }

    Resultat<void> operator()(const OublierActivite& reglage) const {
        return activite::oublier_activite(appli, reglage.org);
    }

    Resultat<void> operator()(const RetirerVeille& reglage) const {
        // The removal comes before the event, so the list sent no longer holds this watch; without
        // a shell the removal still stands.
        veille::retirer(appli, reglage.id);
        if (appli.a_une_coquille()) {
            (void)appli.coquille().emettre(veille::EVENEMENT_VEILLES, veille::liste_json(appli));
        }
        return {};
    }
};

} // namespace

// Items are applied in order up to the first failure, and nothing is rolled back: if the second of
// three is refused, the first stays applied and the third is not tried. An empty list succeeds.
Resultat<void> appliquer_reglages(app::Appli& appli, const std::vector<Reglage>& reglages) {
    for (const auto& reglage : reglages) {
        if (auto applique = std::visit(Application{appli}, reglage); !applique) {
            return applique;
        }
    }
    return {};
}

} // namespace velk::pont
