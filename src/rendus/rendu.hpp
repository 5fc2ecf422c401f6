#pragma once
// Renders: the fields of a render mission written by the shared record writers, and the names
// of the files and folders the program makes itself.

#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace velk::rendu {

// Adds "sorties" to a mission's JSON object: the texts as an array, in order.
void champ_sorties(nlohmann::json& objet, const std::vector<std::string>& sorties);
// Adds "cree" to a mission's JSON object, as a non-negative integer.
void champ_cree(nlohmann::json& objet, std::uint64_t cree);

// A name the program makes itself: a rendered session ("... (rendu)....als"), a render output
// ("VELK Rendu..."), an export folder ("_Exports ...") or the program's trash folder
// ("_Corbeille VELK...").
bool nom_fabrique(std::string_view nom);

// True when some component of the path is such a name; reads nothing from the disk.
bool chemin_fabrique(const std::filesystem::path& chemin);

} // namespace velk::rendu
