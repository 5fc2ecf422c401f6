// Views of the mirror journal's cached records: links, index, latest record of a path.

#include "etat/chemins.hpp"
#include "miroir/aides.hpp"
#include "miroir/faits.hpp"
#include "miroir/lignes.hpp"

#include <ranges>

namespace velk::miroir {

std::vector<LienFait> liens_faits(app::Appli& appli) {
    const ListeFaits faits = lire_faits(appli);
    std::vector<LienFait> liens;
    liens.reserve(faits->size());
    for (const Fait& fait : *faits) {
        liens.emplace_back(fait.chemin, fait.fichier);
    }
    return liens;
}

IndexFaits index_faits(app::Appli& appli) {
    const ListeFaits faits = lire_faits(appli);
    IndexFaits index;
    index.reserve(faits->size());
    for (const Fait& fait : *faits) {
        index.insert_or_assign(fait.chemin, std::pair{fait.taille, fait.modifie});
    }
    return index;
}

std::optional<Fait> fait_du_chemin(app::Appli& appli, const std::filesystem::path& chemin) {
    const std::string texte = chemins::texte_de(chemin);
    const ListeFaits faits = lire_faits(appli);
    for (const Fait& fait : std::views::reverse(*faits)) {
        if (fait.chemin != texte) {
            continue;
        }
        // The latest record decides, even when it says the service holds no file.
        if (fait.fichier.empty() || fait.fichier == "vide") {
            return std::nullopt;
        }
        return fait;
    }
    return std::nullopt;
}

} // namespace velk::miroir
