/*
 * Two tests of whether a path lies under a folder, one on path components and one on plain text;
 * neither accepts a mere common prefix, so "/a/bc" is not under "/a/b".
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
        // The strict size test leaves out the folder itself and keeps std::equal from reading past
        // the end of `parties`.
        if (parties.size() > base.size() && std::equal(base.begin(), base.end(), parties.begin())) {
            return &chemin;
        }
    }
    return nullptr;
}

bool est_dans(std::string_view chemin, std::optional<std::string_view> racine) {
    if (!racine) {
        return false;
    }
    std::string_view base = *racine;
    while (!base.empty() && base.back() == '/') {
        base.remove_suffix(1);
    }
    // A root of "/" is empty by now; going on would accept every path that starts with "/".
    if (base.empty()) {
        return false;
    }
    while (!chemin.empty() && chemin.back() == '/') {
        chemin.remove_suffix(1);
    }
    if (chemin == base) {
        return true;
    }
    return chemin.size() > base.size() && chemin.starts_with(base) && chemin[base.size()] == '/';
}

} // namespace velk::miroir
