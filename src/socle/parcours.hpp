#pragma once
// A walk of a folder tree that never stops on one bad entry: a folder that cannot be opened, or an
// entry whose kind cannot be read, is left out and the walk goes on with the others. Links are
// never followed.

#include <filesystem>
#include <functional>

namespace velk::socle {

// Calls `visiter` for each entry below `racine` (not for `racine` itself), a folder before what
// it holds, with the entry's own kind (a link is a link). Returns false from `visiter` to stop.
void parcourir(const std::filesystem::path& racine,
               const std::function<bool(const std::filesystem::path& chemin,
                                        std::filesystem::file_type type)>& visiter);

} // namespace velk::socle
