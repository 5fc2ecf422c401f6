#pragma once
// Tidying: where each project of an activity stands on the service and the trash
// (suivi/rangement_commun.hpp), the filter of the folders the tidying pass may put away, and the
// moves with their undo journal.

#include "socle/resultat.hpp"
#include "suivi/rangement_commun.hpp"

#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace velk::app {
class Appli;
}

namespace velk::rangement {

// False when `exclu` holds for the folder or when its parent is `reference`; true otherwise,
// a folder without a parent included. Paths compare by whole components.
bool garder_si_pas_dedans(const std::filesystem::path& dossier,
                          const std::function<bool(const std::filesystem::path&)>& exclu,
                          const std::filesystem::path& reference);

// --- Moves and the undo journal ---

// One gesture of the undo journal: a move from `de` to `vers`, or the empty folder `corbeille`
// sent to the trash.
struct Geste {
    std::filesystem::path de;
    std::filesystem::path vers;
    std::filesystem::path corbeille;
    bool operator==(const Geste&) const = default;
};

// Whether a program may have a file of the folder open; `live::ouvert_dans` when empty.
using OuvertDans = std::function<bool(const std::filesystem::path&)>;

// "rangement-annuler.jsonl" in the data folder; nothing without one.
std::optional<std::filesystem::path> chemin_annuler(app::Appli& appli);

// Why the folder must not move now, or nothing: open in a program, being opened, or holding a
// folder that cannot be listed (checked in that order).
std::optional<std::string> refus_de_deplacer(const std::filesystem::path& chemin,
                                             bool ouvert_dans_un_logiciel, bool en_ouverture);

// True when a folder at or under the path (links not followed) cannot be listed.
bool a_un_dossier_illisible(const std::filesystem::path& chemin);

// True when something is at `cible` that is not `source` itself spelt in other letter case
// (`cible`'s exact name already in its folder counts as taken).
bool place_prise(const std::filesystem::path& source, const std::filesystem::path& cible);

// Moves a folder (or a file) to `cible`, its missing parents created, never over anything;
// writes no undo line.
Resultat<void> deplacer_dossier(app::Appli& appli, const std::filesystem::path& source,
                                const std::filesystem::path& cible, const OuvertDans& ouvert = {});

// Test seam: called with the target just before `deplacer_dossier` renames a folder to it (its
// checks done, its parents made), so that a test can create it in between. Empty: nothing is
// called.
void avant_deplacement_pour_essai(std::function<void(const std::filesystem::path&)> appel);

// `deplacer_dossier`, then the registry and the mirror's records follow and the move is appended
// to the undo journal.
Resultat<void> deplacer_et_noter(app::Appli& appli, const std::filesystem::path& source,
                                 const std::filesystem::path& cible, const OuvertDans& ouvert = {});

// Appends the gesture as one compact JSON line; failures are ignored.
void noter_geste(app::Appli& appli, const Geste& geste);

} // namespace velk::rangement
