/*
 * Removes a path from a list in place; when no entry equals it, the list stays unchanged.
 */
#include "veille/exports.hpp"

#include "etat/chemins.hpp"

#include <algorithm>

namespace velk::exports {

void oter_chemin(std::vector<std::filesystem::path>& liste, const std::filesystem::path& chemin) {
    std::erase_if(liste,
                  [&](const std::filesystem::path& p) { return chemins::meme_chemin(p, chemin); });
}

} // namespace velk::exports
