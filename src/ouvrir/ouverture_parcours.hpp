#pragma once
// The walk of a project folder that openings share: folders entered without following links.

#include <filesystem>
#include <string_view>
#include <vector>

#include "socle/systeme.hpp"

namespace velk::ouvrir {

// Calls `f(chemin, nom, metadonnees)` for every entry below `dossier` that is not a folder (links
// included, read without following them). Folders that cannot be listed and entries that cannot
// be read are passed over.
template <class F> void parcourir_sans_liens(const std::filesystem::path& dossier, F&& f) {
    std::vector<std::filesystem::path> pile{dossier};
    while (!pile.empty()) {
        const std::filesystem::path courant = std::move(pile.back());
        pile.pop_back();
        auto flux = plateforme::LectureDossier::ouvrir(courant);
        if (!flux) {
            continue;
        }
        while (const auto entree = flux->suivante()) {
            const std::string_view nom = entree->nom;
            const auto s = flux->examiner(entree->nom, plateforme::Liens::non_suivis);
            if (!s) {
                continue;
            }
            if (s->dossier()) {
                pile.push_back(courant / nom);
            } else {
                f(courant / nom, nom, *s);
            }
        }
    }
}

} // namespace velk::ouvrir
