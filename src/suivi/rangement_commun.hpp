#pragma once
// What the floors below the tidying use of it: where the service places each project of an
// activity, and the trash. It stands on a floor of its own (see src/ETAGES), so it includes
// nothing of suivi/ but itself.

#include "socle/resultat.hpp"

#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace velk::rangement {

// One live project of an activity as the service places it.
struct ProjetSite {
    std::string titre;                 // "" when the service gives no text
    std::vector<std::string> dossiers; // the service folders that hold it, outermost first
    std::optional<std::string> parent; // its parent project
    bool sorti = false;                // its release date is not after today
    bool operator==(const ProjetSite&) const = default;
};

// Project identifier to its place on the service.
using ArbreSite = std::map<std::string, ProjetSite, std::less<>>;

// Sends a file or folder to the system's trash, silently; on failure "« {} » n'a pas pu aller à
// la Corbeille ({})" and the item stays where it is (it is never deleted instead).
Resultat<void> vers_la_corbeille(const std::filesystem::path& chemin);

} // namespace velk::rangement
