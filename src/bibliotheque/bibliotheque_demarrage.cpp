#include "bibliotheque/bibliotheque_demarrage.hpp"
#include "bibliotheque/bibliotheque.hpp"
#include "bibliotheque/infos_ableton.hpp"
#include "bibliotheque/racine.hpp"

#include "etat/chemins.hpp"
#include "etat/disque.hpp"
#include "etat/inventaire.hpp"
#include "etat/journal.hpp"
#include "etat/texte.hpp"
#include "noyau/appli.hpp"
#include "plateforme/entrees_bureau.hpp"
#include "socle/systeme.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>

namespace velk::bibliotheque {

namespace fs = std::filesystem;

namespace {

constexpr std::size_t NOMS_MONTRES = 5;

// The name keys of every entry below `dossier` that is not a folder (links of any kind
// included). Links are not followed; folders that cannot be listed are passed over.
std::unordered_set<std::string> cles_de_l_arbre(const fs::path& dossier) {
    std::unordered_set<std::string> cles;
    std::vector<fs::path> pile{dossier};
    while (!pile.empty()) {
        const fs::path courant = std::move(pile.back());
        pile.pop_back();
        auto listage = inventaire::Listage::ouvrir(courant);
        if (!listage) {
            continue;
        }
        while (auto entree = listage->suivant()) {
            if (entree->genre == inventaire::Genre::dossier) {
                pile.push_back(listage->chemin_de(*entree));
            } else {
                cles.insert(texte::cle_nom(texte::utf8_lossy(entree->nom)));
            }
        }
    }
    return cles;
}

} // namespace

std::optional<fs::path> sets_directs(inventaire::Listage& listage) {
    while (auto entree = listage.suivant()) {
        if (est_set_visible(fs::path(entree->nom))) {
            return listage.chemin_de(*entree);
        }
    }
    return std::nullopt;
}

void verifier_liens(app::Appli& appli) {
    for (const auto& [projet, texte_dossier] : lire_liens(appli)) {
        const fs::path dossier(texte_dossier);
        poser_infos_ableton_partout(appli, dossier);
        auto listage = inventaire::Listage::ouvrir(dossier);
        if (!listage) {
            continue;
        }
        std::vector<fs::path> sets;
        while (auto set = sets_directs(*listage)) {
            sets.push_back(std::move(*set));
        }
        if (sets.empty()) {
            continue;
        }
        for (const auto& manquants : sons_du_set(sets, dossier, cles_de_l_arbre(dossier))) {
            const auto montres = std::min(manquants.noms.size(), NOMS_MONTRES);
            journal::noter(
                appli,
                fmt::format("bibliothèque : « {} » nomme {} son(s) introuvable(s) : {}",
                            chemins::texte_de(manquants.set), manquants.noms.size(),
                            fmt::join(manquants.noms.begin(),
                                      manquants.noms.begin() + static_cast<std::ptrdiff_t>(montres),
                                      ", ")));
        }
    }
}

void epingler_acces_rapide(app::Appli& appli) {
    const auto bibliotheque = racine();
    const auto marque = chemins::fichier_donnees_sans_creer(appli, MARQUE_ACCES_RAPIDE);
    if (!bibliotheque || !marque) {
        return;
    }
    if (plateforme::examiner(*marque, plateforme::Liens::non_suivis)) {
        return; // pinned at an earlier start
    }
    std::error_code ec;
    fs::create_directories(*bibliotheque, ec);
    if (ec) {
        return;
    }
    // Done whether the bookmark was added now or found there already.
    const bool fait = plateforme::epingler_dossier(*bibliotheque).has_value();
    // The marker first: once the line is in the journal, a stop cannot make the next start pin
    // (and write the line) again.
    if (fait) {
        if (const auto chemin = chemins::fichier_donnees(appli, MARQUE_ACCES_RAPIDE)) {
            // Not written: the next start pins again, which the system takes as done.
            disque::ecrire_suivi(appli, "bibliothèque", *chemin, "");
        }
    }
    journal::noter(appli,
                   fmt::format("bibliothèque : « {} » {} dans l'Accès rapide",
                               chemins::texte_de(*bibliotheque), fait ? "épinglé" : "pas épinglé"));
}

std::expected<std::uint64_t, std::error_code> copier_fichier(const fs::path& destination,
                                                             const fs::path& source) {
    std::error_code ec;
    // A bare name has its folder already: this process's working folder.
    if (const fs::path parent = destination.parent_path(); !parent.empty()) {
        fs::create_directories(parent, ec);
        if (ec) {
            return std::unexpected(ec);
        }
    }
    fs::copy_file(source, destination, fs::copy_options::overwrite_existing, ec);
    if (ec) {
        return std::unexpected(ec);
    }
    const auto taille = fs::file_size(destination, ec);
    if (ec) {
        return std::unexpected(ec);
    }
    return taille;
}

} // namespace velk::bibliotheque
