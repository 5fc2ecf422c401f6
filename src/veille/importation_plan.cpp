// The current import plan: its JSON form, its copy, its announcement to the pages, and the edit
// of one lot.

#include "veille/importation.hpp"

#include <algorithm>

#include <nlohmann/json.hpp>

#include "noyau/appli.hpp"
#include "plateforme/coquille.hpp"

namespace velk::importation {

namespace {

using Json = nlohmann::ordered_json;

Json texte_ou_nul(const std::optional<std::string>& texte) {
    return texte ? Json(*texte) : Json(nullptr);
}

Json json_fichier(const FichierPlan& f) {
    Json j = Json::object();
    j["chemin"] = f.chemin;
    j["nom"] = f.nom;
    j["sous_dossier"] = texte_ou_nul(f.sous_dossier);
    j["taille"] = f.taille;
    j["modifie"] = f.modifie;
    j["sort"] = texte_sort(f.sort);
    return j;
}

Json json_lot(const LotImport& lot) {
    Json j = Json::object();
    j["id"] = lot.id;
    j["dossier"] = lot.dossier;
    j["artiste"] = texte_ou_nul(lot.artiste);
    j["titre"] = lot.titre;
    j["projet"] = texte_ou_nul(lot.projet);
    j["projet_titre"] = texte_ou_nul(lot.projet_titre);
    j["a_creer"] = lot.a_creer;
    j["retenu"] = lot.retenu;
    Json fichiers = Json::array();
    for (const auto& f : lot.fichiers) {
        fichiers.push_back(json_fichier(f));
    }
    j["fichiers"] = std::move(fichiers);
    return j;
}

} // namespace

std::string_view texte_sort(SortFichier sort) {
    switch (sort) {
    case SortFichier::neuf:
        return "neuf";
    case SortFichier::dejaenvoye:
        return "dejaenvoye";
    case SortFichier::doublon:
        return "doublon";
    case SortFichier::session:
        return "session";
    }
    return "neuf";
}

std::string json_plan(const PlanImport& plan) {
    Json j = Json::object();
    j["racine"] = plan.racine;
    Json lots = Json::array();
    for (const auto& lot : plan.lots) {
        lots.push_back(json_lot(lot));
    }
    j["lots"] = std::move(lots);
    j["exclusions"] = plan.exclusions;
    j["total_fichiers"] = plan.total_fichiers;
    j["total_octets"] = plan.total_octets;
    j["deja_envoyes"] = plan.deja_envoyes;
    j["doublons"] = plan.doublons;
    j["sessions"] = plan.sessions;
    j["sans_projet"] = plan.sans_projet;
    return j.dump(-1, ' ', false, Json::error_handler_t::replace);
}

std::optional<PlanImport> plan_courant(app::Appli& appli) {
    auto& etat = appli.etat<Importation>();
    std::lock_guard verrou(etat.verrou_plan);
    return etat.plan;
}

void annoncer_plan(app::Appli& appli) {
    if (!appli.a_une_coquille()) {
        return;
    }
    // The copy is taken after the change, the lock released: the event may already carry a
    // later edit, never half of one.
    const auto plan = plan_courant(appli);
    if (plan) {
        (void)appli.coquille().emettre(EVENEMENT_PLAN, json_plan(*plan));
    }
}

void ajuster_lot(app::Appli& appli, std::string_view lot, std::optional<bool> retenu,
                 std::optional<std::string> projet, std::optional<std::string> projet_titre,
                 bool creer) {
    {
        auto& etat = appli.etat<Importation>();
        std::lock_guard verrou(etat.verrou_plan);
        if (etat.plan) {
            auto& lots = etat.plan->lots;
            const auto it = std::find_if(lots.begin(), lots.end(),
                                         [&](const LotImport& l) { return l.id == lot; });
            if (it != lots.end()) {
                if (retenu) {
                    it->retenu = *retenu;
                }
                if (projet) {
                    if (projet->empty()) {
                        it->projet.reset();
                        it->a_creer = creer;
                    } else {
                        it->projet = std::move(*projet);
                        it->a_creer = false;
                    }
                    it->projet_titre = std::move(projet_titre);
                    if (!it->projet && !it->a_creer) {
                        it->retenu = false;
                    }
                }
            }
        }
    }
    annoncer_plan(appli);
}

} // namespace velk::importation
