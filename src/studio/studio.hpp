#pragma once
// Studio mode: the list steps of its pass over the artists' folders. Its state file
// "studio-artists.json" is in studio/studio_config.hpp, the files of a project in
// studio/fichiers_projet.hpp, the upload batch in studio/lot.hpp and the merge of sibling
// projects in studio/freres.hpp.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "studio/studio_config.hpp"

namespace velk::inventaire {
class Listage;
}

namespace velk::studio {

// Keeps the paths whose file name is exactly one of `noms` (letter case counts).
void garder_noms(std::vector<std::filesystem::path>& chemins, const std::vector<std::string>& noms);

// Listing step: the next entry whose name, as text, does not begin with "." and whose path is not
// `sauf` (by whole components), file or folder alike; nothing at the end.
std::optional<std::filesystem::path> parcourir_sessions(inventaire::Listage& listage,
                                                        const std::filesystem::path& sauf);

// Listing step: the next folder (links followed) whose name does not begin with ".", whose
// lower-cased name is none of "backup", "samples" and "ableton project info", and which holds a
// session file directly; nothing at the end.
std::optional<std::filesystem::path> parcourir_dossiers(inventaire::Listage& listage);

// The session folder of an outer folder named "... project" (any letter case) that holds no
// session itself: the first, in path order, of its candidate sub-folders (`parcourir_dossiers`)
// named like it once lower-cased and without accents. Nothing otherwise.
std::optional<std::filesystem::path> sous_dossier_de_session(const std::filesystem::path& dossier);

} // namespace velk::studio
