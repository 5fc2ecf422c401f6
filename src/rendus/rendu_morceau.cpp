/*
 * Turns one JSON row into a LigneMorceau, refusing a row without the texts id and morceauId.
 */
#include <nlohmann/json.hpp>

#include "etat/json.hpp"
#include "rendus/rendu.hpp"

namespace velk::rendu {

std::optional<LigneMorceau> lire_morceau(const nlohmann::json& ligne) {
    auto id = json::texte(ligne, "id");
    auto morceau = json::texte(ligne, "morceauId");
    if (!id || !morceau) {
        return std::nullopt;
    }
    // A missing title becomes an empty text and does not refuse the row.
    return LigneMorceau{std::move(*id), std::move(*morceau),
                        json::texte(ligne, "titre").value_or(""),
                        json::texte(json::membre(ligne, "version"), "id")};
}

} // namespace velk::rendu
