/*
 * Decides whether a file renamed on the site must keep its name here because a Live set refers to
 * it. The project folder is walked, the names its sets refer to are gathered, and the file's name
 * is looked up among them. An empty optional means that the references are not known, and that
 * counts as a need. Results are kept in the caller's cache, by project folder.
 */
#include "suivi/suivi_site.hpp"

#include "bibliotheque/infos_ableton.hpp"
#include "etat/chemins.hpp"
#include "etat/inventaire.hpp"
#include "etat/journal.hpp"
#include "etat/texte.hpp"
#include "live/live.hpp"
#include "noyau/appli.hpp"
#include "socle/runtime.hpp"

#include <fmt/format.h>

namespace fs = std::filesystem;

namespace velk::suivi_site {

SonsDesSets sons_des_sets(const fs::path& dossier) {
    std::unordered_set<std::string> noms;
    // Folders still to be listed; an explicit stack replaces recursion, so depth costs no call
    // stack.
    std::vector<fs::path> pile{dossier};
    while (!pile.empty()) {
        const fs::path courant = std::move(pile.back());
        pile.pop_back();
        auto listage = inventaire::Listage::ouvrir(courant);
        if (!listage) {
            return std::nullopt;
        }
        while (auto entree = listage->suivant()) {
            if (entree->genre == inventaire::Genre::dossier) {
                // Sets are not looked for in `Samples` folders; besoin_du_nom protects the files
                // there without consulting the sets.
                if (entree->nom != "Samples") {
                    pile.push_back(listage->chemin_de(*entree));
                }
                continue;
            }
            const fs::path chemin = listage->chemin_de(*entree);
            if (!bibliotheque::est_set_visible(chemin)) {
                continue;
            }
            LecteurReferences lecteur(
                [&noms](ReferenceSet reference) { noms.insert(texte::cle_nom(reference.nom)); },
                live::BORNE_TEXTE_SET);
            if (!live::lire_set(chemin, [&lecteur](std::string_view morceau) {
                    lecteur.ajouter(morceau);
                    return true;
                })) {
                // One unreadable set makes the whole answer unknown: a partial list could let a
                // needed name be changed.
                return std::nullopt;
            }
            lecteur.terminer();
        }
    }
    return noms;
}

namespace {

// What the sets need of the file's name, once what the sets refer to is known.
bool besoin_du_nom(const fs::path& chemin, const SonsDesSets& sons) {
    // A component named exactly `Samples` anywhere in the path is enough: `/S/P/Samples/kick.wav`
    // keeps its name whatever the sets say.
    for (const auto& composant : chemin) {
        if (composant == "Samples") {
            return true;
        }
    }
    if (!sons) {
        return true;
    }
    std::string cle;
    if (chemin.has_filename()) {
        cle = texte::cle_nom(chemins::texte_de(chemin.filename()));
    }
    // Both sides are reduced by cle_nom, and only the name counts: a reference to a `kick.wav` in
    // another folder protects this one too.
    return sons->contains(cle);
}

std::optional<fs::path> dossier_du_projet(const EvenementProjet& evenement,
                                          const CheminsParId& dossiers) {
    if (evenement.project_id) {
        if (const auto trouve = dossiers.find(*evenement.project_id); trouve != dossiers.end()) {
            return trouve->second;
        }
    }
    return std::nullopt;
}

// The walk reads whole sets, so it is handed to socle::bloquant instead of running in the
// coroutine itself.
boost::asio::awaitable<SonsDesSets> lire_sons(fs::path dossier) {
    auto lecture = [dossier = std::move(dossier)] { return sons_des_sets(dossier); };
    co_return co_await socle::bloquant(std::move(lecture));
}

} // namespace

boost::asio::awaitable<bool> un_set_en_a_besoin(app::Appli& appli, fs::path chemin,
                                                const EvenementProjet& evenement,
                                                const CheminsParId& dossiers, CacheSets& sets) {
    // Stays empty when the project has no known folder, and the file then keeps its name.
    SonsDesSets sons;
    const auto dossier = dossier_du_projet(evenement, dossiers);
    if (dossier) {
        if (const auto deja = sets.find(*dossier); deja != sets.end()) {
            sons = deja->second;
        } else {
            bool lu = false;
            try {
                sons = co_await lire_sons(*dossier);
                lu = true;
            } catch (const std::exception& erreur) {
                journal::noter(appli, fmt::format("suivi du site : sets de « {} » illisibles ({})",
                                                  chemins::texte_de(*dossier), erreur.what()));
            }
            if (!lu) {
                sons.reset();
            }
            // An unknown result is cached as well, so a folder that failed is not walked again for
            // each rename of the pass.
            sets.emplace(*dossier, sons);
        }
    }
    const bool besoin = besoin_du_nom(chemin, sons);
    if (besoin) {
        journal::noter(appli, fmt::format("suivi du site : « {} » garde son nom sur le Mac, un set "
                                          "en a besoin",
                                          chemins::texte_de(chemin)));
    }
    co_return besoin;
}

} // namespace velk::suivi_site
