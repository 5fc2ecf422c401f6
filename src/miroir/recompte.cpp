// The upload state of linked project folders, counted again after their uploads.

#include "miroir/recompte.hpp"

#include <nlohmann/json.hpp>

#include "envois/depot_noms.hpp"
#include "etat/chemins.hpp"
#include "etat/json.hpp"
#include "etat/noms_fabriques.hpp"
#include "miroir/englobante.hpp"
#include "miroir/etat_miroir.hpp"
#include "miroir/parcours.hpp"
#include "miroir/rest.hpp"
#include "socle/runtime.hpp"

#include <mutex>
#include <set>
#include <unordered_map>
#include <utility>
#include <vector>

namespace velk::miroir {

namespace {

namespace fs = std::filesystem;

// Identifiers per reading of the projects' activities: the filter stays a short address.
constexpr std::size_t PROJETS_PAR_LECTURE = 100;

// Project -> its activity, as the service said it; kept for the process's life.
struct Activites {
    std::mutex verrou;
    std::unordered_map<std::string, std::string> par_projet;
};

Activites& ACTIVITES() {
    static auto* activites = new Activites;
    return *activites;
}

std::optional<std::string> activite_connue(const std::string& projet) {
    auto& a = ACTIVITES();
    std::lock_guard verrou(a.verrou);
    const auto it = a.par_projet.find(projet);
    return it == a.par_projet.end() ? std::nullopt : std::optional(it->second);
}

void remarquer(const std::vector<std::pair<fs::path, std::string>>& marques) {
    for (const auto& [chemin, projet] : marques) {
        etat_montee::recompter(chemin, projet);
    }
}

// Reads the activities of these projects; false when the service could not be asked.
boost::asio::awaitable<bool> lire_activites(app::Appli& appli, std::vector<std::string> projets) {
    auto obtenir = contexte_rest(appli);
    auto contexte = co_await std::move(obtenir);
    if (!contexte) {
        co_return false;
    }
    for (std::size_t debut = 0; debut < projets.size(); debut += PROJETS_PAR_LECTURE) {
        const auto fin = std::min(projets.size(), debut + PROJETS_PAR_LECTURE);
        auto filtre = filtre_parmi({projets.begin() + static_cast<std::ptrdiff_t>(debut),
                                    projets.begin() + static_cast<std::ptrdiff_t>(fin)});
        if (!filtre) {
            continue;
        }
        auto lecture =
            lire_table(*contexte, "projects",
                       {{"select", "id,org_id"}, {"id", *filtre}, {"deleted_at", "is.null"}});
        auto lignes = co_await std::move(lecture);
        if (!lignes) {
            co_return false;
        }
        auto& a = ACTIVITES();
        std::lock_guard verrou(a.verrou);
        for (const auto& l : *lignes) {
            auto id = json::texte(l, "id");
            auto org = json::texte(l, "org_id");
            if (id && org) {
                a.par_projet.insert_or_assign(std::move(*id), std::move(*org));
            }
        }
    }
    co_return true;
}

// The line's folder: under the activity's mirrored root, the key the mirror's own line has
// (the folders from the root down, "/" between them), so that the report sends one line of the
// two, the later; elsewhere (the library) its path.
std::string cle_du_dossier(app::Appli& appli, const std::string& org, const fs::path& dossier) {
    const std::string texte = chemins::texte_de(dossier);
    const auto etat = etat_de_l_activite(appli, org);
    if (!etat) {
        return texte;
    }
    std::string racine = chemins::texte_de(fs::path(etat->racine));
    while (racine.size() > 1 && racine.back() == '/') {
        racine.pop_back();
    }
    if (racine.size() <= 1 || !texte.starts_with(racine + "/")) {
        return texte;
    }
    return texte.substr(racine.size() + 1);
}

// A project's line is its linked folder's: the mirror's unreported line of another folder of
// the project (the folder it had in the mirrored root before it moved to the library) would be
// sent after it, and the service keeps the last. The mirror's pause of the folder's own line,
// and its reason, hold while files remain.
void accorder_au_miroir(std::vector<etat_montee::Ligne>& lignes) {
    auto& passe = etat_montee::PASSE();
    std::lock_guard verrou(passe.verrou);
    for (auto& l : lignes) {
        if (passe.org != l.org) {
            continue;
        }
        for (const auto& [cle, autre] : passe.lignes) {
            if (autre.projet != l.projet) {
                continue;
            }
            if (cle != l.dossier) {
                passe.changees.erase(cle);
            } else if (autre.etat == "en_pause" && l.etat != "fini") {
                l.etat = autre.etat;
                l.motif = autre.motif;
            }
        }
    }
}

} // namespace

etat_montee::Ligne ligne_du_dossier(const fs::path& dossier, const std::string& projet,
                                    const IndexFaits& journal, const registre::Fichiers& registre) {
    auto ligne = etat_montee::ligne_en_attente(chemins::texte_de(dossier), projet);
    for (const auto& f : fichiers_du_dossier(dossier)) {
        if (rendu::chemin_fabrique(f.chemin) || depot::fichier_a_ignorer(f.nom)) {
            continue;
        }
        ++ligne.fichiers;
        ligne.octets += f.taille;
        bool la = false;
        if (const auto fait = journal.find(chemins::texte_de(f.chemin)); fait != journal.end()) {
            la = fait->second == std::pair{f.taille, f.modifie};
        }
        if (!la) {
            const auto fiche = registre.find(registre::cle_de(f.chemin));
            la = fiche != registre.end() && !fiche->second.fichier.empty() &&
                 fiche->second.taille == f.taille && fiche->second.modifie == f.modifie;
        }
        if (la) {
            ++ligne.montes;
            ligne.octets_montes += f.taille;
        }
    }
    if (ligne.montes >= ligne.fichiers) {
        ligne.etat = "fini";
    }
    return ligne;
}

boost::asio::awaitable<void> recompter_dossiers(app::Appli& appli) {
    auto marques = etat_montee::prendre_a_recompter();
    if (marques.empty()) {
        co_return;
    }
    registre::appliquer_en_attente(appli);
    const auto registre = registre::lire(appli);
    std::vector<std::pair<fs::path, std::string>> dossiers;
    std::set<std::string> vus;
    for (const auto& [chemin, projet] : marques) {
        const auto lie = entree_englobante(registre->projets, chemin);
        if (!lie || lie->second != projet || !est_identifiant(projet)) {
            continue;
        }
        if (vus.insert(lie->first).second) {
            dossiers.emplace_back(fs::path(lie->first), projet);
        }
    }
    std::vector<std::string> inconnus;
    for (const auto& [dossier, projet] : dossiers) {
        if (!activite_connue(projet) &&
            std::find(inconnus.begin(), inconnus.end(), projet) == inconnus.end()) {
            inconnus.push_back(projet);
        }
    }
    if (!inconnus.empty()) {
        auto lecture = lire_activites(appli, std::move(inconnus));
        if (!co_await std::move(lecture)) {
            remarquer(marques);
            co_return;
        }
    }
    auto compter = [&appli, &dossiers, &registre] {
        const auto journal = index_faits(appli);
        std::vector<etat_montee::Ligne> lignes;
        for (const auto& [dossier, projet] : dossiers) {
            auto org = activite_connue(projet);
            std::error_code erreur;
            // A project the service no longer has, or a folder gone meanwhile, says nothing.
            if (!org || !fs::is_directory(dossier, erreur)) {
                continue;
            }
            auto ligne = ligne_du_dossier(dossier, projet, journal, registre->fichiers);
            ligne.dossier = cle_du_dossier(appli, *org, dossier);
            ligne.org = std::move(*org);
            lignes.push_back(std::move(ligne));
        }
        return lignes;
    };
    auto comptage = socle::bloquant(std::move(compter));
    auto lignes = co_await std::move(comptage);
    if (lignes.empty()) {
        co_return;
    }
    accorder_au_miroir(lignes);
    etat_montee::ajouter_lignes(std::move(lignes));
}

} // namespace velk::miroir
