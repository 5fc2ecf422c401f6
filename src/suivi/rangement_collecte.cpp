/*
 * Filters a sorted set of paths through garder_si_pas_dedans, handing it the excluded set as a
 * predicate.
 */
#include "suivi/rangement_collecte.hpp"

#include "suivi/rangement.hpp"

namespace velk::rangement {

std::vector<std::filesystem::path> collecter_chemins(const std::set<std::filesystem::path>& chemins,
                                                     const std::set<std::filesystem::path>& exclus,
                                                     const std::filesystem::path& dossier) {
    // Paths are compared by components, without the disk: "/a/b/" is not found when the set holds
    // "/a/b".
    const auto exclu = [&](const std::filesystem::path& chemin) { return exclus.contains(chemin); };
    std::vector<std::filesystem::path> gardes;
    for (const auto& chemin : chemins) {
        if (garder_si_pas_dedans(chemin, exclu, dossier)) {
            gardes.push_back(chemin);
        }
    }
    return gardes;
}

} // namespace velk::rangement
