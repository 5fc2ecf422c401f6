#pragma once
// The names of filed exports, shared with the uploads and the downloads: working files that are
// never filed, and free names beside a file or in a folder.

#include <filesystem>

namespace velk::exports {

// True when the file's extension, lower-cased, is a working-file extension of a row of the
// music-software table (analysis, backup, peak files) or "tmp".
bool fichier_de_travail(const std::filesystem::path& chemin);

// `chemin` when nothing is there (not even a link that leads nowhere; a place that cannot be
// reached counts as free), else the first of "{stem} (2){.ext}", "{stem} (3){.ext}" ... beside it
// at which nothing is. Unbounded.
std::filesystem::path chemin_libre(const std::filesystem::path& chemin);

// Where `fichier` lands when it is filed into `dossier`: itself when it already lies inside
// (letter case and accents aside), else the free path for its name in `dossier`.
std::filesystem::path place_dans_dossier(const std::filesystem::path& dossier,
                                         const std::filesystem::path& fichier);

} // namespace velk::exports
