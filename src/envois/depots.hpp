#pragma once
// Drops: files and folders dropped on the window or picked, turned into files to deposit.

#include <filesystem>
#include <vector>

namespace velk::depots {

// The audio files (`veille::est_audio`) among the paths and below the folders among them (links
// inside a folder not followed), sorted in path order without duplicates. A path that is not a
// folder is kept when its name is audio, whether or not it exists.
std::vector<std::filesystem::path>
fichiers_audio(const std::vector<std::filesystem::path>& chemins);

} // namespace velk::depots
