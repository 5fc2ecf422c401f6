#pragma once
// Rows of the service's projects for the pages' project list.

#include <nlohmann/json_fwd.hpp>

#include <optional>
#include <string>
#include <vector>

namespace velk::main {

struct ProjetListe {
    std::string id;
    std::string titre;
    std::optional<std::string> dossier;
    bool operator==(const ProjetListe&) const = default;
};

// One record per row with a text "id", in row order: `titre` is the row's "title" when it is a
// text (an empty one stays empty), else "Sans titre"; `dossier` the text "name" of the row's
// "project_folders" object, else none.
std::vector<ProjetListe> lignes_dossiers_projet(const nlohmann::json& lignes);

} // namespace velk::main
