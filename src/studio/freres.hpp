#pragma once
// The merge of sibling projects, once per run. Beside the session folder of an outer
// "... project" folder, another folder of the outer one may be linked to a project of its own:
// that duplicate's folders are rebuilt in the main project under a top-level folder named after
// the sibling, its files moved there, and the emptied duplicate put in the service's trash,
// where it can be restored. "studio-freres.json" remembers the duplicates merged. Nothing changes
// on the disk, nor in the registry.

#include <compare>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "etat/registre.hpp"
#include "socle/resultat.hpp"

namespace velk::app {
class Appli;
}
namespace velk::miroir {
struct ContexteRest;
}

namespace velk::studio {

struct Frere {
    std::string frere;            // the duplicate: the project of the sibling folder
    std::filesystem::path chemin; // the sibling folder, as registered
    std::string principal;        // the project of the session folder
    bool operator==(const Frere&) const = default;
};

// By `frere`, then `chemin` (path order), then `principal`.
bool ordre_freres(const Frere& a, const Frere& b);

// The siblings among the registry's folders that lie under `racine` (whole components; an
// empty root holds every folder), sorted. Identifiers that are not UUIDs make no sibling.
std::vector<Frere> trouver_freres(const registre::Projets& projets, const std::string& racine);

inline constexpr std::size_t FICHIERS_PAR_DEPLACEMENT = 100;
inline constexpr int PASSES_DE_DOSSIERS = 64;

struct Rattachement {
    std::uint64_t deplaces = 0;
    bool a_la_corbeille = false; // false: live files were still left in the duplicate
};

// The merge of one duplicate on the service; the first failing call ends it with its text, and
// what was done stays done.
boost::asio::awaitable<Resultat<Rattachement>> rattacher_frere(miroir::ContexteRest contexte,
                                                               std::string frere,
                                                               std::string principal,
                                                               std::string nom);

// The whole run: nothing without a studio state file or a data folder, nothing written when no
// sibling is left to merge; every outcome goes to the journal.
boost::asio::awaitable<void> rattacher_freres(app::Appli& appli);

} // namespace velk::studio
