#pragma once
// The file and folder names that the program's walks skip.

#include <string_view>

namespace velk::miroir {

// True for the names no scan of the program looks at (bytes compared): the file managers' own
// files, "._" companions, Live's temporary folders, downloads in progress and the service's
// versions set beside a file, and the names the program makes itself (`rendu::nom_fabrique`).
bool nom_a_ignorer(std::string_view nom);

} // namespace velk::miroir
