#include "interface/motif_url_distant.hpp"

#include <fmt/format.h>

#include "interface/motif_url.hpp"
#include "noyau/appli.hpp"

namespace velk::main {

namespace {
// An open query, fragment or path admits anything; without this the site's pattern would refuse
// every address with a query, and "/" would mean the root alone.
void elargir(motif_url::Init& init) {
    using motif_url::Composant;
    for (Composant c : {Composant::requete, Composant::fragment}) {
        if (!init[c] || init[c]->empty()) {
            // Built in place: assigning the literal trips a false -Wstringop-overflow of g++ 12.
            init[c].emplace(1, '*');
        }
    }
    auto& chemin = init[Composant::chemin];
    if (!chemin || chemin->empty() || *chemin == "/") {
        chemin.emplace(1, '*');
    }
}
} // namespace

Resultat<MotifUrlDistant> motif_url_distant_de(std::string_view texte) {
    auto init = motif_url::analyser_chaine(texte);
    if (!init) {
        return Echec(init.error());
    }
    if (!(*init)[motif_url::Composant::protocole]) {
        // No base address is ever supplied, so a text without a scheme cannot be resolved.
        return Echec(
            fmt::format("motif d'adresse « {} » : une adresse de base est requise", texte));
    }
    elargir(*init);
    auto motif = motif_url::Motif::compiler(*init);
    if (!motif) {
        return Echec(motif.error());
    }
    return MotifUrlDistant{std::make_shared<const motif_url::Motif>(std::move(*motif)),
                           std::string(texte)};
}

Resultat<MotifUrlDistant> motif_url_distant() {
    return motif_url_distant_de(app::Reglages::depuis_construction().adresse_site + "/*");
}

} // namespace velk::main
