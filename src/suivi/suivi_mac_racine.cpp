/*
 * Carries a path from one root to another by matching whole components from the front, then
 * appending what remains to the new root.
 */
#include "suivi/suivi_mac_racine.hpp"

#include <algorithm>

#include "etat/chemins.hpp"

namespace velk::suivi_mac {

std::optional<std::pair<std::string, std::string>>
changer_racine(const std::filesystem::path& chemin, std::string nom,
               const std::filesystem::path& ancienne, const std::filesystem::path& nouvelle) {
    const auto du_chemin = chemins::composants(chemin);
    const auto de_l_ancienne = chemins::composants(ancienne);
    // Comparing components keeps `/a/bc` from counting as below `/a/b`. The size test must come
    // first, as `std::equal` would otherwise read past a shorter path.
    if (de_l_ancienne.empty() || du_chemin.size() < de_l_ancienne.size() ||
        !std::equal(de_l_ancienne.begin(), de_l_ancienne.end(), du_chemin.begin())) {
        return std::nullopt;
    }
    std::filesystem::path resultat = nouvelle;
    for (std::size_t i = de_l_ancienne.size(); i < du_chemin.size(); ++i) {
        resultat /= std::filesystem::path(std::string(du_chemin[i]));
    }
    return std::pair{chemins::texte_de(resultat), std::move(nom)};
}

} // namespace velk::suivi_mac
