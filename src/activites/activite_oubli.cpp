// Writing the followed folders, and forgetting an activity's folder on this computer.

#include "activites/activite.hpp"

#include <system_error>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "etat/chemins.hpp"
#include "etat/disque.hpp"
#include "etat/erreurs.hpp"
#include "etat/journal.hpp"
#include "etat/json.hpp"
#include "etat/registre.hpp"
#include "miroir/etat_miroir.hpp"
#include "noyau/appli.hpp"
#include "plateforme/coquille.hpp"

namespace velk::activite {

namespace fs = std::filesystem;
using Json = nlohmann::json;

namespace {

constexpr std::string_view FICHIER_SUIVIS = "activites.json";

struct VerrouSuivis {
    std::mutex verrou;
};

// Whether the bytes on disk are a map that `lire_dossiers_suivis` reads as it is. A missing
// file counts as readable: there is nothing to lose. One that is there but cannot be read does
// not: its folders would be lost as surely as a damaged file's.
bool lisible(const fs::path& chemin) {
    const auto lecture = disque::lire_fichier(chemin);
    if (lecture.issue != disque::Lecture::Issue::lu) {
        return lecture.issue == disque::Lecture::Issue::absent;
    }
    const Json valeur = json::lire_souple(lecture.octets);
    if (!valeur.is_object()) {
        return false;
    }
    for (const auto& dossier : valeur) {
        if (!dossier.is_string()) {
            return false;
        }
    }
    return true;
}

} // namespace

std::mutex& verrou_dossiers_suivis(app::Appli& appli) {
    return appli.etat<VerrouSuivis>().verrou;
}

Resultat<void> ecrire_dossiers_suivis(app::Appli& appli,
                                      const std::map<std::string, std::string>& suivis) {
    const auto chemin = chemins::fichier_donnees_sans_creer(appli, FICHIER_SUIVIS);
    if (!chemin) {
        return Echec("Dossier des données introuvable.");
    }
    std::error_code erreur;
    fs::create_directories(chemin->parent_path(), erreur);
    if (erreur) {
        return Echec(erreurs::disque(appli, erreur));
    }
    // A damaged file reads as no followed folder at all: writing over it would lose them all.
    if (!lisible(*chemin) && !disque::garder_illisible(appli, *chemin)) {
        return Echec(std::string("L'écriture sur le disque a échoué."));
    }
    Json valeur = Json::object();
    for (const auto& [org, dossier] : suivis) {
        valeur[org] = chemins::texte_fidele(dossier); // the folder is found again by its bytes
    }
    const std::string octets = valeur.dump(2, ' ', false, Json::error_handler_t::replace);
    if (auto ecrit = disque::ecrire_atomique(*chemin, octets); !ecrit) {
        return Echec(erreurs::disque(appli, ecrit.error()));
    }
    return {};
}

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
