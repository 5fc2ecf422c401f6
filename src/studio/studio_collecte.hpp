#pragma once
// Studio mode's project rows, read from the service's "projects" rows.

#include <nlohmann/json_fwd.hpp>

#include <optional>
#include <string>
#include <unordered_set>
#include <vector>

namespace velk::studio {

struct ProjetStudio {
    std::string title;                    // "?" when the row has no text "title"
    std::optional<std::string> folder_id; // the row's "folder_id" when it is a text
    bool operator==(const ProjetStudio&) const = default;
};

// One project row per service row, in order; none is skipped.
std::vector<ProjetStudio> lignes_titre_dossier(const std::vector<nlohmann::json>& lignes);

} // namespace velk::studio

namespace velk::miroir {

// A copy of studio mode's project row when it has a folder that is not in `ensemble`; nothing
// otherwise.
std::optional<studio::ProjetStudio>
paires_hors_ensemble(const std::unordered_set<std::string>& ensemble,
                     const studio::ProjetStudio& projet);

} // namespace velk::miroir
