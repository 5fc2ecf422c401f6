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

// --- Path and name helpers ---

} // namespace velk::chemins
