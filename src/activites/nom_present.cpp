/*
 * The name is compared first, so the disk is touched only on a match, and a failed lookup reads as
 * absent.
 */
#include "activites/nom_present.hpp"

#include <system_error>

namespace velk::main {

bool nom_present(std::string_view nom_entree, const std::filesystem::path& chemin,
                 std::string_view nom) {
    std::error_code erreur;
    return nom_entree == nom && std::filesystem::is_directory(chemin, erreur);
}

} // namespace velk::main
