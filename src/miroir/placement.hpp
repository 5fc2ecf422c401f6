#pragma once
// Where each file of a mirror pass goes on the service (its project, the folder inside it, the
// service file it updates), creating what exists only on the disk, and the per-file job that
// puts it there and records the outcome in the activity's mirror state.

#include <nlohmann/json_fwd.hpp>

#include <boost/asio/awaitable.hpp>

#include "miroir/cle_de_nom.hpp"
#include "miroir/etat_miroir.hpp"
#include "miroir/parcours.hpp"
#include "miroir/raisons.hpp"
#include "miroir/rest.hpp"
#include "socle/resultat.hpp"
#include "socle/semaphore.hpp"

#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>

namespace velk::app {
class Appli;
}

namespace velk::miroir {

// Where one file goes.
struct Emplacement {
    std::string projet;                 // the service project
    std::optional<std::string> dossier; // the folder inside it; none at its top level
    std::optional<std::string> fichier; // the service file of that name there, if any
    bool operator==(const Emplacement&) const = default;
};

// What the placements of one pass learn and create, so that each project is resolved, organised
// and read once per pass and each folder created once. The pass sets `org` and `racines`.
struct EtatPlacement {
    std::optional<std::string> org; // none for a personal activity
    // Line key "{dossier}/{projet}" -> service project.
    std::unordered_map<std::string, std::string> projets;
    // `cle_de_nom` of a root folder's name -> its identifier.
    std::unordered_map<std::string, std::string> racines;
    // `cle_dossiers` (project, folder names from the project folder down) -> service folder.
    std::unordered_map<std::string, std::string> dossiers;
    // `cle_fichiers` (project, folder or "", file name) -> service file.
    std::unordered_map<std::string, std::string> fichiers;
    std::unordered_set<std::string> projets_lus;
    std::unordered_set<std::string> projets_ranges;
    // The activity's root folders could not be read: no project is put in one this pass, so
    // that none is created twice.
    bool sans_rangement = false;
};

// Keys of `EtatPlacement::dossiers` and `fichiers` (parts joined by NUL, which no name holds).
std::string cle_dossiers(std::string_view projet, std::span<const std::string> noms);
std::string cle_fichiers(std::string_view projet, std::string_view dossier, std::string_view nom);
// `miroir::meme_cle`: two (project, folder names) records are the same, the texts then the names
// one by one; exactly when their `cle_dossiers` are equal, which is how the pass compares them.
inline bool meme_cle(std::string_view projet_a, std::span<const std::string> noms_a,
                     std::string_view projet_b, std::span<const std::string> noms_b) {
    return cle_dossiers(projet_a, noms_a) == cle_dossiers(projet_b, noms_b);
}
// `miroir::meme_entree`: two (project, folder, file name) records are the same field by field;
// exactly when their `cle_fichiers` are equal.
inline bool meme_entree(std::string_view projet_a, std::string_view dossier_a,
                        std::string_view nom_a, std::string_view projet_b,
                        std::string_view dossier_b, std::string_view nom_b) {
    return cle_fichiers(projet_a, dossier_a, nom_a) == cle_fichiers(projet_b, dossier_b, nom_b);
}

// What the pass knows of the activity, the same for all its placements.
struct ActivitePlacement {
    std::string org; // the activity's identifier, for project creation
    // The activity's service projects that are not deleted.
    std::unordered_set<std::string> projets_vivants;
    // Every project of the activity, deleted ones too -> its folder, none when in no folder.
    std::unordered_map<std::string, std::optional<std::string>> dossiers_des_projets;
    // `texte::cle_nom` of a project folder name -> the `dossier` values it lies under, only for
    // names found under two or more of them.
    std::unordered_map<std::string, std::unordered_set<std::string>> homonymes;
};

// Places one walked file: the project (from the pass, else the registry's link when it names a
// live project, else a new one, noted at once in the creation journal and recorded for the
// library), its place among the activity's root folders (settled once per project and pass; a
// project the service keeps in a folder is noted in `miroir.ranges_ailleurs` and left there), its
// service files (read once per project and pass) and its folders (created once per list of
// names). A failure ends this file's placement
// with the service's sentence; what was done before it stays. `activite`, `etat` and `miroir`
// must outlive the call; the caller holds them for it.
boost::asio::awaitable<Resultat<Emplacement>>
placer_fichier(app::Appli& appli, ContexteRest contexte, const ActivitePlacement& activite,
               EtatPlacement& etat, EtatMiroir& miroir, FichierMiroir fichier);

// --- The per-file job ---

// The activity's mirror state as a pass and its jobs share it.
struct EtatMiroirPartage {
    socle::MutexAsync verrou;
    EtatMiroir etat;
};
// The same-error record of a pass as its jobs share it (plain lock, never held across a wait).
struct ErreursPartagees {
    std::mutex verrou;
    ErreursDeSuite erreurs;
};

// Puts the placed file on the service through the one upload road, then, under the state's lock,
// records the outcome: a done record, the counters and the line's count; or a failure in the
// journals, the same-error record and the line; or, for a file gone by then, only a journal line.
// The state is saved in every case, and progress announced at each multiple of 25 files done. A
// job destroyed at a wait records nothing.
boost::asio::awaitable<void> envoyer_fichier(app::Appli& appli, FichierMiroir fichier,
                                             Emplacement emplacement,
                                             std::shared_ptr<EtatMiroirPartage> etat,
                                             std::shared_ptr<ErreursPartagees> erreurs);

} // namespace velk::miroir
