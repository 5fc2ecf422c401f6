#pragma once
// Registry changes of the tidying, beside registre.hpp so that its many readers are not rebuilt
// for them.

#include <filesystem>
#include <functional>
#include <mutex>
#include <set>
#include <string>

#include "etat/registre.hpp"

namespace velk::registre {

// Removes exactly these project folders from `projets` (nothing under them); their files'
// entries stay. The second form for a caller holding `VERROU(appli)` through `verrou`.
void retirer_projets(app::Appli& appli, const std::set<std::string>& dossiers);
void retirer_projets(std::unique_lock<std::mutex>& verrou, app::Appli& appli,
                     const std::set<std::string>& dossiers);

// Whether `fusionner` takes a project-folder entry: not when `projets` already maps the folder
// to the same project; otherwise only when the folder exists (`existe`) and no component of its
// path is a name the program makes itself.
bool entree_a_fusionner(const std::string& dossier, const std::string& projet,
                        const Projets& projets,
                        const std::function<bool(const std::filesystem::path&)>& existe);

} // namespace velk::registre
