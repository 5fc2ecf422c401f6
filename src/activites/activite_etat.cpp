// The state of one project on this computer, as the site shows it beside the project: its
// activity's tree restricted to it, kept 60 s, one computed at a time.

#include "activites/montee.hpp"

#include <algorithm>
#include <chrono>
#include <map>
#include <mutex>

#include <nlohmann/json.hpp>

#include "miroir/rest.hpp"
#include "service/dossier.hpp"
#include "socle/horloge.hpp"
#include "socle/semaphore.hpp"

namespace velk::activite {

namespace asio = boost::asio;
using Json = nlohmann::json;

namespace {

// The instant is taken when the finished tree is stored, so its age does not include the time
// spent computing. The tree is shared and const: a request still reading it keeps it alive after
// the entry is replaced or erased.
struct EntreeCache {
    socle::horloge::Instant quand;
    std::shared_ptr<const ArbreActivite> arbre;
};

struct Cache {
    // Guards entrees. It is held for map operations only, never across a co_await.
    std::mutex verrou;
    // std::less<> lets find take a string_view without building a std::string.
    std::map<std::string, EntreeCache, std::less<>> entrees;
};

Cache& cache() {
    static Cache c;
    return c;
}

// Held while a tree is computed: one at a time, whichever project.
const socle::MutexAsync& verrou_calcul() {
    static const socle::MutexAsync mutex;
    return mutex;
}

// Overwrites an expired entry and restarts its age. Reading never removes an entry: one that has
// expired stays until it is replaced here or erased by oublier_arbre.
void ranger(const std::string& projet, std::shared_ptr<const ArbreActivite> arbre) {
    auto& c = cache();
    std::lock_guard verrou(c.verrou);
    c.entrees.insert_or_assign(projet, EntreeCache{socle::horloge::maintenant(), std::move(arbre)});
}

Json texte_ou_nul(const std::optional<std::string>& texte) {
    return texte ? Json(*texte) : Json(nullptr);
}

} // namespace

// A null entree gives the same keys as a followed project, with suivi false, a null path and empty
// collections, so the reply keeps one shape.
Json reponse_etat(std::string_view projet, const ProjetActivite* entree) {
    Json fichiers = Json::object();
    Json locaux = Json::array();
    Json comptes = Json::object();
    if (entree) {
        for (const auto& ligne : entree->fichiers) {
            if (ligne.fichier) {
                fichiers[*ligne.fichier] = nom_etat(ligne.etat);
            } else {
                // Without a service identifier there is no unique key, as two subfolders may hold
                // the same name; these lines go into an array with their subfolder.
                Json local = {{"nom", ligne.nom},
                              {"sous_dossier", texte_ou_nul(ligne.sous_dossier)},
                              {"etat", nom_etat(ligne.etat)}};
                if (ligne.raison) {
                    local["raison"] = *ligne.raison;
                }
                locaux.push_back(std::move(local));
            }
        }
        for (const auto& [etat, nombre] : entree->comptes) {
            comptes[etat] = nombre;
        }
    }
    return Json{{"projet", projet},
                {"suivi", entree && entree->present && entree->id.has_value()},
                {"chemin", entree ? texte_ou_nul(entree->chemin) : Json(nullptr)},
                {"fichiers", std::move(fichiers)},
                {"locaux", std::move(locaux)},
                {"comptes", std::move(comptes)}};
}

// Null means either absent or expired; the caller computes a tree in both cases.
std::shared_ptr<const ArbreActivite> arbre_en_cache(std::string_view projet) {
    auto& c = cache();
    std::lock_guard verrou(c.verrou);
    const auto it = c.entrees.find(projet);
    if (it == c.entrees.end()) {
        return nullptr;
    }
    const auto age = std::chrono::duration_cast<std::chrono::seconds>(socle::horloge::maintenant() -
                                                                      it->second.quand);
    // The cast drops fractions of a second: an age of 59.9 s counts as 59 and is served, while
    // 60.0 s is refused.
    return age.count() <= 59 ? it->second.arbre : nullptr;
}

void oublier_arbre(std::string_view projet) {
    auto& c = cache();
    std::lock_guard verrou(c.verrou);
    if (const auto it = c.entrees.find(projet); it != c.entrees.end()) {
        c.entrees.erase(it);
    }
}

// Goes from the cheapest refusal to the costliest work: identifier, session, project row, followed
// folder, cached tree, and last a new computation. The project is taken by value so that the
// coroutine still owns it after each suspension.
asio::awaitable<Resultat<Json>> etat_projet(app::Appli& appli, std::string projet) {
    // The identifier comes from the site's path or a page: only the service's form goes into a
    // filter.
    if (!miroir::est_identifiant(projet)) {
        co_return Echec(std::string(PROJET_HORS_LISTE));
    }
    auto obtenir_acces = dossier::session_et_cle(appli, "L'état s'affichera");
    auto acces = co_await std::move(obtenir_acces);
    if (!acces) {
        co_return Echec(std::move(acces.error()));
    }
    auto lecture =
        dossier::lister_projets(appli, *acces, std::nullopt, projet, std::nullopt, false);
    auto lignes = co_await std::move(lecture);
    if (!lignes) {
        co_return Echec(std::move(lignes.error()));
    }
    if (lignes->empty() || lignes->front().org.empty()) {
        co_return Echec(std::string(PROJET_HORS_LISTE));
    }
    const std::string org = lignes->front().org;
    if (!dossier_suivi(appli, org)) {
        co_return reponse_etat(projet, nullptr);
    }

    auto arbre_garde = arbre_en_cache(projet);
    if (!arbre_garde) {
        auto prise = verrou_calcul().verrouiller();
        // permis holds the lock to the end of this block, so the tree is stored before the next
        // waiter looks.
        auto permis = co_await std::move(prise);
        // Another request may have stored this project's tree during the wait: of two that arrive
        // together, the second finds the first one's result here. Without this second look it
        // would compute the same tree again.
        arbre_garde = arbre_en_cache(projet);
        if (!arbre_garde) {
            auto calcul = arbre(appli, org, std::nullopt, projet);
            auto calcule = co_await std::move(calcul);
            // A failure is not stored, so the next request tries again.
            if (!calcule) {
                co_return Echec(std::move(calcule.error()));
            }
            arbre_garde = std::make_shared<const ArbreActivite>(std::move(*calcule));
            ranger(projet, arbre_garde);
        }
    }
    const auto& projets = arbre_garde->projets;
    const auto entree = std::find_if(projets.begin(), projets.end(),
                                     [&](const ProjetActivite& p) { return p.id == projet; });
    // The pointer leads into the tree, which arbre_garde keeps alive while the reply is built.
    co_return reponse_etat(projet, entree == projets.end() ? nullptr : &*entree);
}

} // namespace velk::activite
