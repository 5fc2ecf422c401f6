#pragma once
// The space pass: linked projects unused for some days whose files the service holds unchanged
// as their current version are given back to the cloud, where the platform can do that.

#include <boost/asio/awaitable.hpp>

#include "live/live.hpp"
#include "miroir/journal_live.hpp"

#include <cstdint>
#include <filesystem>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

namespace velk::app {
class Appli;
}

namespace velk::miroir {

struct RenduAuNuage {
    std::uint64_t fichiers = 0;
    std::uint64_t octets = 0;
    bool operator==(const RenduAuNuage&) const = default;
};

// Gives back the files of the linked projects of the mirrored roots not used for `jours` days
// (oldest first, then the largest) that are identical to their service file's current version.
// With `arret_au_plancher`, stops before a project once the free space is back at the floor.
// Never fails; where the platform cannot give files back, it does nothing at all and gives 0.
boost::asio::awaitable<RenduAuNuage> rendre_au_nuage(app::Appli& appli, std::uint64_t jours,
                                                     bool arret_au_plancher);

// --- Selection of the projects, exposed for its tests ---

// What the pass takes once at its start besides the registry.
struct ContexteSelection {
    std::uint64_t limite = 0; // a project used at or after this Unix second is kept
    live::DocumentLive live;
    std::vector<DocumentCharge> sets_recents;
    std::set<std::string> projets_occupes; // projects with waiting files or pending uploads
};

struct FichierProjet {
    std::filesystem::path chemin;
    std::uint64_t taille = 0;
    bool operator==(const FichierProjet&) const = default;
};

struct ProjetInactif {
    std::filesystem::path dossier;
    std::string projet;
    std::uint64_t dernier_usage = 0; // Unix seconds
    std::vector<FichierProjet> fichiers;
};

// The candidate projects of one mirrored root among the registry's linked folders (folder text
// -> project), in the order the pass looks at them (oldest use first, then the larger total
// size; equal ones deepest folder first).
std::vector<ProjetInactif>
projets_inactifs(const std::filesystem::path& racine,
                 const std::unordered_map<std::string, std::string>& lies,
                 const ContexteSelection& contexte);

// Sorts candidates of several roots as the pass takes them: oldest use first, larger total size
// first; equal ones keep their order.
void ordonner(std::vector<ProjetInactif>& projets);

} // namespace velk::miroir
