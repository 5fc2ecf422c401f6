#pragma once
// How the mirror compares the names of folders, which the deposits and studio mode share.

#include <string>
#include <string_view>

namespace velk::miroir {

// The name trimmed of white space, then its name key (`texte::cle_nom`): how the mirror compares
// the names of folders.
std::string cle_de_nom(std::string_view nom);

} // namespace velk::miroir
