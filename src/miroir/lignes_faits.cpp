// Views of the mirror journal's cached records: links, index, latest record of a path. Declared in
// miroir/aides.hpp and miroir/lignes.hpp, they sit with the lines, above both and the journal.

#include "etat/chemins.hpp"
#include "etat/registre.hpp"
#include "miroir/aides.hpp"
#include "miroir/faits.hpp"
#include "miroir/lignes.hpp"

#include <ranges>
#include <string_view>
#include <unordered_set>

namespace velk::miroir {

std::vector<LienFait> liens_faits(app::Appli& appli) {
    const ListeFaits faits = lire_faits(appli);
    // A path whose latest record unlinks it links nothing any more, whatever it linked before.
    std::unordered_set<std::string_view> delies;
    for (const Fait& fait : *faits) {
        if (est_delie(fait)) {
            delies.insert(fait.chemin);
        } else {
            delies.erase(fait.chemin);
        }
    }
    std::vector<LienFait> liens;
    liens.reserve(faits->size());
    for (const Fait& fait : *faits) {
        if (!delies.contains(fait.chemin)) {
            liens.emplace_back(fait.chemin, fait.fichier);
        }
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
    const std::string texte = registre::cle_de(chemin);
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
