/*
 * Sets single keys of a JSON object in place, replacing a value already there.
 */
#include "rendus/rendu.hpp"

#include <nlohmann/json.hpp>

namespace velk::rendu {

void champ_sorties(nlohmann::json& objet, const std::vector<std::string>& sorties) {
    objet["sorties"] = sorties;
}

void champ_cree(nlohmann::json& objet, std::uint64_t cree) {
    objet["cree"] = cree;
}

} // namespace velk::rendu
