#pragma once
// Whether a file name looks like a variant of another one (dated, numbered, a copy).

#include <filesystem>
#include <string_view>

namespace velk::rendu {

// True when the lower-cased stem of the file name holds a date "dddd-dd-dd", a time like "9h30",
// digits between parentheses, a "[", or one of "copie", "final final", "export essai".
bool nom_de_variante(const std::filesystem::path& chemin);
// The same on a bare name: its part before the last "." (unless that dot opens the name).
bool nom_de_variante_texte(std::string_view nom);

} // namespace velk::rendu
