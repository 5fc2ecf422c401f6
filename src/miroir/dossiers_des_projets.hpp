#pragma once
// The projects' folders on the service, read from rows of projects.

#include <nlohmann/json_fwd.hpp>

#include <optional>
#include <string>
#include <unordered_map>

namespace velk::miroir {

// Rows of projects with "id" and "folder_id": project identifier to its folder's identifier.
// A row without a text "id" is left out; the later of two rows with the same "id" wins.
std::unordered_map<std::string, std::optional<std::string>>
dossiers_des_projets(const nlohmann::json& lignes);

} // namespace velk::miroir
