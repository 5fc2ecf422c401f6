#pragma once
#include <string>

#include <nlohmann/json.hpp>

// What programs reported through "signaler_non_montes": every call read back for the tests, and
// the last list of one project as the site's project list shows it.
namespace velk::service_local {

class Base;

// The recorded calls of one procedure, oldest first: {"corps", "cree_le", "utilisateur"}.
nlohmann::json rapports_recus(Base& base, const std::string& sorte);

// The project's last list in words: "—" before any, "tout est sur le site" for an empty one, else
// the count followed by each file and its reason.
std::string non_montes_du_projet(Base& base, const std::string& projet);

} // namespace velk::service_local
