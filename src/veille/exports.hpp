#pragma once
// Filing of exports: list steps of the export watcher, and the music programs' working files.

#include <filesystem>
#include <vector>

namespace velk::exports {

// Removes every path equal to `chemin` (component by component); the others keep their order.
void oter_chemin(std::vector<std::filesystem::path>& chemins, const std::filesystem::path& chemin);

// True when the file's extension, lower-cased, is a working-file extension of a row of the
// music-software table (analysis, backup, peak files) or "tmp".
bool fichier_de_travail(const std::filesystem::path& chemin);

// `chemin` when nothing is there (not even a link that leads nowhere), else the first of
// "{stem} (2){.ext}", "{stem} (3){.ext}" ... beside it at which nothing is. Unbounded.
std::filesystem::path chemin_libre(const std::filesystem::path& chemin);

} // namespace velk::exports
