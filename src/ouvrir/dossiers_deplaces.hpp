#pragma once
// `ouvrir::dossiers_deplaces`: the project folders the library moved, for the follower of an
// opened project to pick up its own. The library's name-following appends to it (it calls the
// list `bibliotheque::deplacements`); the follower takes its project's entry out.

#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace velk::ouvrir {

// (project identifier, new folder) pairs, behind their lock. One list for the process.
struct DossiersDeplaces {
    std::mutex verrou;
    std::vector<std::pair<std::string, std::filesystem::path>> paires;
};
DossiersDeplaces& dossiers_deplaces();
// Takes the project's first pair out of the list: its new folder, when it moved.
std::optional<std::filesystem::path> prendre_deplacement(std::string_view projet);

} // namespace velk::ouvrir
