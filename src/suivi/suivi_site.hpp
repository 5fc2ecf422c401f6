#pragma once
// Following the service: its project journal rows and the files a Live set refers to.

#include <nlohmann/json.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velk::suivi_site {

// One row of the service's project journal (table evenements_projet).
struct EvenementProjet {
    std::uint64_t id = 0;
    std::optional<std::string> project_id;
    std::string objet;
    std::string objet_id;
    std::string action;
    nlohmann::json avant;
    nlohmann::json apres;
    bool operator==(const EvenementProjet&) const = default;
};

// The kept rows, in order: "id" a non-negative integer, "objet" and "action" texts; "project_id"
// absent unless a text, "objet_id" "" unless a text, "avant" and "apres" null when absent.
std::vector<EvenementProjet> lignes_evenements(const nlohmann::json& lignes);

// One file reference of a Live set.
struct ReferenceSet {
    std::string nom; // last component of `relatif` when present, else of `absolu`
    std::optional<std::string> relatif;
    std::optional<std::string> absolu;
    bool operator==(const ReferenceSet&) const = default;
};

// The file references of a set's XML text, in document order, found by plain text search of each
// "<FileRef>" block.
std::vector<ReferenceSet> fichiers_du_set(std::string_view texte);

} // namespace velk::suivi_site
