#pragma once
// The renders' test of the names the program makes itself, on the state floor: the registry
// leaves such folders out of its links (src/etat/registre_changements.cpp). rendus/rendu.hpp
// includes this header.

#include <filesystem>
#include <string_view>

namespace velk::rendu {

// A name the program makes itself: a rendered session ("... (rendu)....als"), a render output
// ("VELK Rendu..."), an export folder ("_Exports ...") or the program's trash folder
// ("_Corbeille VELK...").
bool nom_fabrique(std::string_view nom);

// True when some component of the path is such a name; reads nothing from the disk.
bool chemin_fabrique(const std::filesystem::path& chemin);

} // namespace velk::rendu
