// The folders the tidying pass may gather: none directly inside the reference folder.

#include "suivi/rangement.hpp"

#include <algorithm>

#include "etat/chemins.hpp"

namespace velk::rangement {

bool garder_si_pas_dedans(const std::filesystem::path& dossier,
                          const std::function<bool(const std::filesystem::path&)>& exclu,
                          const std::filesystem::path& reference) {
    if (exclu && exclu(dossier)) {
        return false;
    }
    // The parent by components: "/a/b/" has "/a" for parent, not "/a/b".
    const auto du_dossier = chemins::composants(dossier);
    if (du_dossier.size() < 2) {
        return true;
    }
    const auto de_la_reference = chemins::composants(reference);
    const bool parent_est_reference =
        de_la_reference.size() == du_dossier.size() - 1 &&
        std::equal(de_la_reference.begin(), de_la_reference.end(), du_dossier.begin());
    return !parent_est_reference;
}

} // namespace velk::rangement
