/*
 * Finds the next path lying strictly below a folder, from a cursor the caller keeps between calls.
 */
#include "miroir/sous_dossier.hpp"

#include "etat/chemins.hpp"

#include <algorithm>

namespace velk::miroir {

const std::filesystem::path* premier_descendant(std::span<const std::filesystem::path> chemins,
                                                const std::filesystem::path& dossier,
                                                std::size_t& suivant) {
    const auto base = chemins::composants(dossier);
    while (suivant < chemins.size()) {
        const std::filesystem::path& chemin = chemins[suivant++];
        const auto parties = chemins::composants(chemin);
        // Whole components are compared: "/a/bc" is not below "/a/b". The size test also keeps
        // std::equal within `parties`.
        if (parties.size() > base.size() && std::equal(base.begin(), base.end(), parties.begin())) {
            return &chemin;
        }
    }
    return nullptr;
}

} // namespace velk::miroir
