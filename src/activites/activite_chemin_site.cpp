// Where a service project sits in the activity's library folder: released or in progress, then
// the service folders that hold it, or inside its parent project's folder.

#include "activites/activite.hpp"

#include "etat/noms.hpp"
#include "etat/texte.hpp"

namespace velk::activite {

std::vector<std::string> composantes_chemin_site(const rangement::ProjetSite& projet) {
    std::vector<std::string> composantes;
    composantes.reserve(projet.dossiers.size() + 1);
    composantes.emplace_back(projet.sorti ? "Sortis" : "En cours");
    for (const auto& nom : projet.dossiers) {
        // The library makes that split itself: a service folder of the same name would double it.
        const auto plie = texte::sans_accents(nom);
        if (plie == "en cours" || plie == "sortis") {
            continue;
        }
        composantes.push_back(noms::chemin_sur(nom));
    }
    return composantes;
}

std::optional<std::vector<std::string>> chemin_dossier_site(const rangement::ArbreSite& arbre,
                                                            std::string_view projet) {
    const auto noeud = arbre.find(projet);
    if (noeud == arbre.end()) {
        return std::nullopt;
    }
    if (noeud->second.parent) {
        if (const auto parent = arbre.find(*noeud->second.parent); parent != arbre.end()) {
            auto composantes = composantes_chemin_site(parent->second);
            composantes.push_back(noms::chemin_sur(parent->second.titre));
            return composantes;
        }
    }
    return composantes_chemin_site(noeud->second);
}

} // namespace velk::activite
