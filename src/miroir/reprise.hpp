#pragma once
// What lets a mirror pass killed at any moment finish at the next start.
//
// - "miroir-projets-crees.jsonl": one line per project a pass of this computer created on the
//   service, written the moment the service answers. The folder's link in the registry is only
//   written by the registry's writer a little later; the next pass links again a folder that has
//   such a line but no live link, instead of asking for a new project (which the service would
//   refuse as existing already) or, when all its files were up already, leaving it unlinked.
// - "miroir-<org>.en-cours": present while a pass of the activity runs. Found at the start of a
//   pass, it says that the previous one was cut.

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "etat/service.hpp"

namespace velk::app {
class Appli;
}

namespace velk::miroir {

inline constexpr std::string_view FICHIER_CREATIONS = "miroir-projets-crees.jsonl";
inline constexpr std::string_view PASSE_INTERROMPUE =
    "miroir : la passe précédente a été interrompue, reprise";

// Appends {"chemin", "org", "projet", "quand"} for the project just created for the folder.
void noter_creation(app::Appli& appli, std::string_view org, std::string_view dossier,
                    std::string_view projet);

// Folder (its registry key) -> the project of its latest line for this activity.
std::unordered_map<std::string, std::string> projets_crees_ici(app::Appli& appli,
                                                               std::string_view org);

// Links again each folder under `racine`, still on disk, whose latest line for the activity names
// one of `vivants` while the registry links it to none of them. Gives how many it linked.
std::size_t relier_crees_ici(app::Appli& appli, std::string_view org,
                             const std::filesystem::path& racine,
                             const std::vector<service::ProjetDuSite>& vivants);

// Held for the whole of a pass: at its making, writes "miroir-<org>.en-cours", after saying
// `PASSE_INTERROMPUE` in the journal when the file was already there; removes it when it goes.
class PasseEnCours {
public:
    PasseEnCours(app::Appli& appli, std::string_view org);
    ~PasseEnCours();
    PasseEnCours(const PasseEnCours&) = delete;
    PasseEnCours& operator=(const PasseEnCours&) = delete;

private:
    app::Appli& appli_;
    std::string nom_;
};

// At start: removes the temporaries of mirror states ("miroir.json.<pid>",
// "miroir-<org>.json.<pid>") whose writing process no longer runs; those of a live process, this
// one included, are left to it.
void retirer_temporaires(app::Appli& appli);

} // namespace velk::miroir
