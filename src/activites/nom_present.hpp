#pragma once
// Whether a named entry still has its folder on this computer.

#include <filesystem>
#include <string_view>

namespace velk::main {

// True when the entry's name is `nom` byte for byte and its path is an existing folder (links
// followed).
bool nom_present(std::string_view nom_entree, const std::filesystem::path& chemin,
                 std::string_view nom);

} // namespace velk::main
