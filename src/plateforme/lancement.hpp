#pragma once
#include <filesystem>
#include <string>
#include <vector>

namespace velk::plateforme {

// A launch of the program: its argument list (the program path first) and working folder.
struct Lancement {
    std::vector<std::string> arguments;
    std::filesystem::path dossier;
    bool operator==(const Lancement&) const = default;
};

} // namespace velk::plateforme
