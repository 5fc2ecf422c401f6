#include "bibliotheque/stockage.hpp"

#include "etat/json.hpp"

namespace velk::stockage {

std::uint64_t somme_octets(const nlohmann::json& lignes) {
    std::uint64_t total = 0;
    if (!lignes.is_array()) {
        return total;
    }
    for (const nlohmann::json& ligne : lignes) {
        total += json::entier_positif(ligne, "octets").value_or(0);
    }
    return total;
}

} // namespace velk::stockage
