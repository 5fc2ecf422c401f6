/*
 * Turns one JSON row into a `VersionDuSite`: a bad number or date rejects the row, which
 * `lister_versions` then skips, while a bad size only becomes 0.
 */
#include "veille/versions.hpp"

#include "etat/json.hpp"

namespace velk::versions {

std::optional<VersionDuSite> ligne_version(const nlohmann::json& ligne) {
    const auto numero = json::entier_positif(ligne, "version_no");
    if (!numero) {
        return std::nullopt;
    }
    auto cree = json::texte(ligne, "created_at");
    if (!cree) {
        return std::nullopt;
    }
    return VersionDuSite{static_cast<std::uint32_t>(*numero), std::move(*cree),
                         json::entier_positif(ligne, "size_bytes").value_or(0)};
}

} // namespace velk::versions
