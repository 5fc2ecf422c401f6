// The intake of watched files: what the folder watcher noted in `recents` is handed on once its
// size has held for 3 s, to the import plan or to the upload queue as a spotted entry.

#include <algorithm>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "envois/envois.hpp"
#include "etat/chemins.hpp"
#include "etat/empreinte.hpp"
#include "etat/journal.hpp"
#include "etat/temps.hpp"
#include "etat/texte.hpp"
#include "noyau/appli.hpp"
#include "plateforme/coquille.hpp"
#include "veille/importation.hpp"
#include "veille/veille.hpp"

namespace velk::importation {

namespace fs = std::filesystem;

namespace {

constexpr auto DELAI_STABLE = std::chrono::seconds(3);

struct Pret {
    std::string chemin;
    std::uint64_t taille = 0;
    std::uint64_t modifie = 0; // whole seconds since 1970
};

// Step one, under the lock of `recents`: sizes brought up to date, the files whose size held
// for 3 s taken out.
std::vector<Pret> prendre_les_prets(app::Appli& appli) {
    auto& etat = appli.etat<veille::Veilles>();
    const auto maintenant = socle::horloge::maintenant();
    std::vector<Pret> prets;
    std::lock_guard verrou(etat.verrou_recents);
    for (auto it = etat.recents.begin(); it != etat.recents.end();) {
        const auto date = chemins::date_modification(fs::path(it->first));
        if (!date) {
            it = etat.recents.erase(it);
            continue;
        }
        auto& recent = it->second;
        if (!recent.taille || *recent.taille != date->taille) {
            recent.taille = date->taille;
            recent.depuis = maintenant;
            ++it;
            continue;
        }
        if (date->taille == 0 || std::chrono::duration_cast<std::chrono::seconds>(
                                     maintenant - recent.depuis) < DELAI_STABLE) {
            ++it;
            continue;
        }
        prets.push_back({it->first, date->taille,
                         temps::secondes_unix(static_cast<std::uint32_t>(date->modifie),
                                              static_cast<std::uint32_t>(date->modifie >> 32))});
        it = etat.recents.erase(it);
    }
    return prets;
}

// Its folder below the watched one, "/" between components; none directly in it.
std::optional<std::string> sous_dossier(const fs::path& chemin, const fs::path& dossier) {
    const auto parties = chemins::composants(chemin);
    const auto base = chemins::composants(dossier).size();
    if (parties.size() < base + 2) {
        return std::nullopt;
    }
    std::string texte;
    for (std::size_t i = base; i + 1 < parties.size(); ++i) {
        if (!texte.empty()) {
            texte += '/';
        }
        texte += parties[i];
    }
    return texte;
}

// An import watch: the file joins its folder's lot. True when it was added.
bool ajouter_au_plan(app::Appli& appli, const veille::Veille& veille, const Pret& pret) {
    const fs::path chemin(pret.chemin);
    const auto empreinte = empreinte::calculer(chemin, pret.taille);
    if (empreinte && !empreinte->empty() && deja_importe(appli, *empreinte, chemin)) {
        return false; // this very content went up from here before
    }
    FichierPlan entree{pret.chemin,
                       chemins::nom_fichier(chemin),
                       sous_dossier(chemin, fs::path(veille.dossier)),
                       pret.taille,
                       pret.modifie,
                       SortFichier::neuf};
    {
        auto& etat = appli.etat<Importation>();
        std::lock_guard verrou(etat.verrou_plan);
        if (!etat.plan) {
            etat.plan = PlanImport{};
            etat.plan->racine = veille.dossier;
        }
        auto& lots = etat.plan->lots;
        auto lot = std::find_if(lots.begin(), lots.end(),
                                [&](const LotImport& l) { return l.dossier == veille.dossier; });
        if (lot == lots.end()) {
            LotImport nouveau;
            nouveau.id = texte::nouvel_uuid();
            nouveau.dossier = veille.dossier;
            nouveau.titre = chemins::nom_fichier(fs::path(veille.dossier));
            nouveau.projet = veille.projet;
            nouveau.projet_titre = veille.projet_titre;
            nouveau.retenu = true;
            lots.push_back(std::move(nouveau));
            lot = std::prev(lots.end());
        }
        if (std::any_of(lot->fichiers.begin(), lot->fichiers.end(),
                        [&](const FichierPlan& f) { return f.chemin == entree.chemin; })) {
            return false;
        }
        lot->fichiers.push_back(entree);
        trier_fichiers(lot->fichiers);
        etat.plan->total_fichiers += 1;
        etat.plan->total_octets += pret.taille;
    }
    if (appli.a_une_coquille()) {
        const nlohmann::json repere{{"nom", entree.nom}, {"projet_titre", veille.projet_titre}};
        (void)appli.coquille().emettre(
            EVENEMENT_REPERE,
            repere.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
    }
    journal::noter(appli, fmt::format("surveillance : « {} » repéré pour « {} », en attente de "
                                      "validation",
                                      entree.nom, veille.projet_titre));
    return true;
}

// An ordinary watch: the file waits in the queue for the user's agreement. True when queued.
bool reperer_dans_la_file(app::Appli& appli, const veille::Veille& veille, const Pret& pret) {
    auto tache = envois::tache_depuis_chemin(fs::path(pret.chemin));
    if (!tache) {
        return false; // emptied or gone meanwhile
    }
    tache->projet = veille.projet;
    tache->projet_titre = veille.projet_titre;
    tache->etat = envois::EtatTache::repere;
    auto& file = appli.etat<envois::File>();
    std::lock_guard verrou(file.verrou);
    // Only an entry still on its way holds the path back: a finished one stays listed until the
    // user clears it, and a new version of that file must still be offered.
    const bool en_route =
        std::any_of(file.taches.begin(), file.taches.end(), [&](const envois::Tache& t) {
            return t.chemin == tache->chemin &&
                   static_cast<std::uint8_t>(t.etat) <
                       static_cast<std::uint8_t>(envois::EtatTache::fait);
        });
    if (en_route) {
        return false;
    }
    file.taches.push_back(std::move(*tache));
    return true;
}

} // namespace

void traiter_recents(app::Appli& appli) {
    const auto prets = prendre_les_prets(appli);
    if (prets.empty()) {
        return;
    }
    const auto veilles = veille::liste(appli);
    auto& etat = appli.etat<veille::Veilles>();
    std::uint64_t reperes = 0;
    bool plan_change = false;
    for (const auto& pret : prets) {
        const fs::path chemin(pret.chemin);
        const auto veille = std::find_if(veilles.begin(), veilles.end(), [&](const auto& v) {
            return chemins::commence_par(chemin, fs::path(v.dossier));
        });
        if (veille == veilles.end()) {
            continue; // its folder is no longer watched
        }
        const std::string cle =
            veille->pour_import ? pret.chemin
                                : fmt::format("{}|{}|{}", pret.chemin, pret.taille, pret.modifie);
        {
            std::lock_guard verrou(etat.verrou_vus);
            if (!etat.vus.insert(cle).second) {
                continue;
            }
        }
        const bool remis = veille->pour_import ? ajouter_au_plan(appli, *veille, pret)
                                               : reperer_dans_la_file(appli, *veille, pret);
        if (remis) {
            ++reperes;
            plan_change = plan_change || veille->pour_import;
        }
    }
    if (reperes == 0) {
        return;
    }
    if (plan_change) {
        // The whole plan once per pass, after its additions: thousands of files dropped at once
        // would otherwise send it to the pages once per file.
        annoncer_plan(appli);
    }
    veille::enregistrer(appli); // a failure is in the journal; `vus` stays whole in memory
    envois::file_changee(appli);
    journal::noter(
        appli,
        fmt::format("\tveille : {} fichier(s) repéré(s), en attente de ton accord", reperes));
}

} // namespace velk::importation
