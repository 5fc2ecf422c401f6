#pragma once
// Paths: the data folder and its state files, the home folder, and the path and name helpers
// shared by every subsystem.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace velk::app {
class Appli;
}

namespace velk::chemins {

// --- Data folder and home folder ---

// Path of a state file in the data folder, after creating the folder; nothing without one.
std::optional<std::filesystem::path> fichier_donnees(app::Appli& appli, std::string_view nom);

// --- Path and name helpers ---

} // namespace velk::chemins
