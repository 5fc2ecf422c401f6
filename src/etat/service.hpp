#pragma once
// Readers of the service's rows of projects and titles (the hosted database's REST replies).
// A row that lacks a required field, or holds it with another JSON type, gives nothing.

#include <nlohmann/json_fwd.hpp>

#include <optional>
#include <string>
#include <unordered_map>

namespace velk::service {

struct ProjetDuSite {
    std::string id;
    std::string title;
    bool operator==(const ProjetDuSite&) const = default;
};

struct ProjetDuSiteRange {
    std::string id;
    std::string title;
    std::optional<std::string> dossier;
    bool operator==(const ProjetDuSiteRange&) const = default;
};

// "id" and "title" must both be JSON texts.
std::optional<ProjetDuSite> ligne_id_titre(const nlohmann::json& ligne);

// As above; `dossier` is the caller's text for the row's "folder_id" when that is a text known to
// the table, else none (the row is still kept).
std::optional<ProjetDuSiteRange>
ligne_id_titre_dossier(const std::unordered_map<std::string, std::string>& dossiers,
                       const nlohmann::json& ligne);

} // namespace velk::service
