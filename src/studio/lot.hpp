#pragma once
// Studio mode's upload batch: a few files of one project sent at the same time, their totals
// kept in the pass's copy of the state file and in the project's upload-state line.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "studio/montee_studio.hpp"

namespace velk::app {
class Appli;
}
namespace velk::miroir {
struct ContexteRest;
}
namespace velk::etat_montee {
struct Ligne;
}

namespace velk::studio {

struct ConfigStudio;

// One file handed to a batch by the pass.
struct EntreeLot {
    std::filesystem::path chemin;
    std::string artiste;
    std::string projet;                     // the project folder's name
    std::vector<std::string> sous_dossiers; // from the file's base folder down, without its name
    std::string nom;
    std::string nature; // "session", "piste", "visuel" or "autre"
    std::uint64_t taille = 0;
    std::uint64_t modifie = 0;             // Unix seconds
    bool rapatrie = false;                 // never, in studio mode
    std::optional<std::string> dossier;    // the deepest sub-folder on the service
    std::optional<std::string> fichier_id; // the registry's service file for this path
    bool operator==(const EntreeLot&) const = default;
};

// What the per-file job is given: titled by the project folder, its twin search bounded by the
// number of sub-folders.
FichierAMonter fichier_a_monter(const EntreeLot& entree);

// The version of the ready update the last batch waited for, behind its lock (one per run).
struct MajAttendue {
    std::mutex verrou;
    std::optional<std::string> version;
};
MajAttendue& derniere_maj_attendue(app::Appli& appli);

inline constexpr std::uint64_t TRANCHE = 15'000'000'000;

// Gives way to an update being installed (looking every 5 s) and, once per newly ready version,
// waits for its installation up to 8 × 15 s; then sends every entry at once, accounts for them
// in batch order (a journal line per failure and per new tranche of 15 GB, successes in the
// mirror journal), renews the REST context when a session expired on the way, saves the state
// and empties the batch. Every reference must outlive the call, which the pass awaits.
boost::asio::awaitable<void> envoyer_lot(std::string projet, app::Appli& appli,
                                         std::vector<EntreeLot>& lot, ConfigStudio& config,
                                         miroir::ContexteRest& contexte, etat_montee::Ligne& ligne);

// Test seam: while set, the batch sends each file through this instead of the real job.
using EnvoiEssai =
    std::function<boost::asio::awaitable<IssueEnvoi>(std::string projet, FichierAMonter fichier)>;
void remplacer_envoi_pour_essai(EnvoiEssai envoi);

} // namespace velk::studio
