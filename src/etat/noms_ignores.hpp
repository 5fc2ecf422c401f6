#pragma once
// The music-software table's names that every walk skips, on the state floor: the registry's
// walks skip them too (src/etat/registre_parcours.cpp). live/logiciels.hpp includes this header.

#include <filesystem>
#include <string_view>

namespace velk::logiciels {

// True for names a walk skips: hidden names (a leading "."), the program's trash folder
// "_Corbeille VELK" and any name continuing it (any letter case), and the system files
// "Icon\r", "cache", "caches", "__MACOSX", "Thumbs.db", "desktop.ini" (any letter case).
// Looks at the name only; an empty name is not skipped.
bool nom_a_ignorer(const std::filesystem::path& chemin);
// The same test on a name already split off its path (bytes as on disk).
bool nom_ignore(std::string_view nom);

} // namespace velk::logiciels
