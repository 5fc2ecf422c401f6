// Forgetting an activity's folder on this computer.

#include "activites/activite.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "etat/chemins.hpp"
#include "etat/journal.hpp"
#include "etat/json.hpp"
#include "etat/registre.hpp"
#include "miroir/etat_miroir.hpp"
#include "noyau/appli.hpp"
#include "plateforme/coquille.hpp"

namespace velk::activite {

namespace fs = std::filesystem;

Resultat<void> oublier_activite(app::Appli& appli, std::string_view org) {
    std::string dossier;
    {
        std::lock_guard verrou(verrou_dossiers_suivis(appli));
        auto suivis = lire_dossiers_suivis(appli);
        const auto entree = suivis.find(std::string(org));
        if (entree == suivis.end()) {
            return {};
        }
        dossier = std::move(entree->second);
        suivis.erase(entree);
        if (auto ecrit = ecrire_dossiers_suivis(appli, suivis); !ecrit) {
            return ecrit;
        }
    }

    (void)miroir::modifier_etat(appli, org, [](miroir::EtatMiroir& etat) { etat.actif = false; });

    // The queued file records go in first, or one of them could bring back an entry under the
    // folder just after it was forgotten. The writer is woken even when nothing was removed.
    registre::oublier_sous(appli, fs::path(dossier), true);

    journal::noter(appli,
                   fmt::format("activité {} : dossier « {} » plus suivi, rien n'est supprimé", org,
                               chemins::texte_de(fs::path(dossier))));
    if (appli.a_une_coquille()) {
        (void)appli.coquille().emettre(EVENEMENT_ACTIVITES, "{}");
    }
    return {};
}

} // namespace velk::activite
