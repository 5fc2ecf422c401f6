#pragma once
// The system's trash (the Recycle Bin of the other platform): an item sent there can be brought
// back by the user. A failure is reported; nothing is ever deleted in its place.

#include <expected>
#include <filesystem>
#include <memory>
#include <string>

namespace velk::plateforme {

struct EchecCorbeille {
    int code = 0;        // the system's error code, for the "({})" of the callers' sentences
    std::string message; // the system's own description
};

class Corbeille {
public:
    virtual ~Corbeille() = default;
    // Moves a file or folder (with its content) to the trash.
    virtual std::expected<void, EchecCorbeille> jeter(const std::filesystem::path& chemin) = 0;
};

// The system's trash (the freedesktop trash through GIO on Linux), shared by the process.
Corbeille& corbeille_systeme();

} // namespace velk::plateforme
