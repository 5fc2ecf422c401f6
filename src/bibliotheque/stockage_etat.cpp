// What the panel's storage box shows: the settings, the inventory's totals, what the saver would
// free now, the quarantine and the free space.

#include "bibliotheque/stockage.hpp"

#include <algorithm>

#include <nlohmann/json.hpp>

#include "etat/chemins.hpp"
#include "etat/temps.hpp"

namespace velk::stockage {

// The settings and the inventory are each read once and serve both the choice and the totals, so
// the counts agree with one another. `choisir` only names projects: asking for this state frees
// nothing.
EtatStockage etat(app::Appli& appli) {
    const Reglages reglages = lire_reglages(appli);
    const auto projets = inventaire(appli);
    const auto choisis = choisir(projets, reglages, temps::maintenant());

    std::uint64_t octets = 0;
    std::uint64_t gardes = 0;
    std::uint64_t octets_a_liberer = 0;
    for (const auto& p : projets) {
        octets += p.octets;
        gardes += p.garde ? 1 : 0;
        // The choice holds identifiers alone, so their bytes are found by matching back to the
        // inventory, where an identifier appears once, the links being a map keyed by it.
        if (std::ranges::find(choisis, p.projet) != choisis.end()) {
            octets_a_liberer += p.octets;
        }
    }
    std::uint64_t quarantaine = 0;
    // Without a path for the folder, the quarantine counts as 0.
    if (const auto liberes = chemins::fichier_donnees_sans_creer(appli, DOSSIER_QUARANTAINE)) {
        quarantaine = taille_arbre(*liberes);
    }

    nlohmann::json objet = nlohmann::json::object();
    objet["reglages"] = {{"actif", reglages.actif},
                         {"delai_jours", reglages.delai_jours},
                         {"limite_go", reglages.limite_go},
                         {"derniers", reglages.derniers}};
    objet["octets"] = octets;
    objet["projets"] = static_cast<std::uint64_t>(projets.size());
    objet["gardes"] = gardes;
    objet["a_liberer"] = static_cast<std::uint64_t>(choisis.size());
    objet["octets_a_liberer"] = octets_a_liberer;
    objet["quarantaine"] = quarantaine;
    objet["libres"] = chemins::place_libre();
    return objet;
}

} // namespace velk::stockage
