// Which known project folder holds the set Live has open, asked at most every 5 s.

#include <algorithm>
#include <variant>

#include "bibliotheque/racine.hpp"
#include "etat/chemins.hpp"
#include "etat/registre.hpp"
#include "live/live.hpp"
#include "noyau/appli.hpp"
#include "veille/exports_interne.hpp"

namespace velk::exports {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// Finds the project whose folder contains the set open in Live and keeps the answer for 5 s.
// projet_du_set_ouvert takes the set's path from the `set_ouvert` hook when there is one, else
// from Live, then gives choisir_projet the registry's folders, the mirror roots and the linked
// folders. The hook and the cached answer have separate locks, and neither is held while the set
// is looked up.
struct Reglage {
    std::mutex verrou;
    Essai essai;
};

std::optional<fs::path> set_de_live() {
    const auto document = live::document_en_cours();
    if (const auto* ouvert = std::get_if<live::Ouvert>(&document)) {
        return fs::path(ouvert->chemin);
    }
    return std::nullopt;
}

} // namespace

// The cached answer is left alone: a hook set less than 5 s after a lookup is consulted only once
// that answer expires.
void regler_pour_essai(app::Appli& appli, Essai essai) {
    auto& reglage = appli.etat<Reglage>();
    std::lock_guard verrou(reglage.verrou);
    reglage.essai = std::move(essai);
}

Essai interne::essai(app::Appli& appli) {
    auto& reglage = appli.etat<Reglage>();
    std::lock_guard verrou(reglage.verrou);
    return reglage.essai;
}

// The deepest folder holding `set` wins: with M and M/Nuit both known, M/Nuit/a.als goes to
// M/Nuit. Registry entries count only under one of `racines`; links count wherever they are.
std::optional<ProjetOuvert>
choisir_projet(const fs::path& set,
               const std::vector<std::pair<std::string, std::string>>& registre,
               const std::vector<fs::path>& racines,
               const std::vector<std::pair<std::string, std::string>>& liens) {
    std::optional<ProjetOuvert> meilleur;
    std::size_t profondeur = 0;
    const auto examiner = [&](const std::pair<std::string, std::string>& entree) {
        const fs::path dossier(entree.first);
        if (!chemins::relatif(dossier, set)) {
            return;
        }
        const std::size_t n = chemins::composants(dossier).size();
        // At equal depth the later entry wins, so a link, examined last, overrides a registry
        // entry for the same folder.
        if (!meilleur || n >= profondeur) {
            meilleur = ProjetOuvert{dossier, entree.second};
            profondeur = n;
        }
    };
    for (const auto& entree : registre) {
        const fs::path dossier(entree.first);
        const bool dans_une_racine =
            std::any_of(racines.begin(), racines.end(),
                        [&](const auto& r) { return chemins::relatif(r, dossier).has_value(); });
        if (dans_une_racine) {
            examiner(entree);
        }
    }
    for (const auto& lien : liens) {
        examiner(lien);
    }
    return meilleur;
}

DernierSet& DERNIER_SET(app::Appli& appli) {
    return appli.etat<DernierSet>();
}

std::optional<ProjetOuvert> projet_du_set_ouvert(app::Appli& appli) {
    auto& cache = DERNIER_SET(appli);
    {
        std::lock_guard verrou(cache.verrou);
        if (cache.quand && socle::horloge::maintenant() - *cache.quand < 5s) {
            return cache.reponse;
        }
    }
    // Computed without the cache's lock: two callers may both get here, and the last to finish
    // leaves its answer.
    std::optional<ProjetOuvert> reponse;
    const auto essai = interne::essai(appli);
    const auto set = essai.set_ouvert ? essai.set_ouvert() : set_de_live();
    if (set) {
        const auto instantane = registre::lire(appli);
        const std::vector<std::pair<std::string, std::string>> projets(instantane->projets.begin(),
                                                                       instantane->projets.end());
        std::vector<std::pair<std::string, std::string>> liens;
        for (const auto& [projet, dossier] : bibliotheque::lire_liens(appli)) {
            // Turned round, since choisir_projet reads the folder first and the project second.
            liens.emplace_back(dossier, projet);
        }
        reponse = choisir_projet(*set, projets, racines_miroir(appli), liens);
    }
    std::lock_guard verrou(cache.verrou);
    // Stamped after the lookup and for an empty answer too, so "no project" is also kept for 5 s.
    cache.quand = socle::horloge::maintenant();
    cache.reponse = reponse;
    return reponse;
}

} // namespace velk::exports
