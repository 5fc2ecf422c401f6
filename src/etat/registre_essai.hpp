#pragma once
// Test seams of one application's registry: the pauses, the rename, the thread start, and
// counters a test can watch instead of timing anything.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <system_error>

namespace velk::app {
class Appli;
}

namespace velk::registre::essai {

struct Reglages {
    // Replaces the pause between two tries at reading dossier.json.
    std::function<void(std::chrono::milliseconds)> pause_lecture;
    // Replaces the writer's pause between a wake-up and its write.
    std::function<void()> pause_ecrivain;
    // Called during each write, once the snapshot is serialised and no registry lock is held.
    std::function<void()> pendant_ecriture;
    // Replaces the rename of the temporary file over dossier.json.
    std::function<std::error_code(const std::filesystem::path& de,
                                  const std::filesystem::path& vers)>
        renommer;
    // The writer thread cannot be started.
    bool refuser_fil = false;
};

// To be called before the application's registry is first used.
void regler(app::Appli& appli, Reglages reglages);

struct Compteurs {
    std::uint64_t lectures = 0;  // reads of dossier.json's bytes
    std::uint64_t ecritures = 0; // dossier.json replaced
    std::uint64_t attentes = 0;  // times the writer thread began waiting for a wake-up
    std::uint64_t reveils = 0;   // wake-up requests
    bool message = false;        // a wake-up is waiting in the channel
    bool fil = false;            // the writer thread runs
};
Compteurs compteurs(app::Appli& appli);

} // namespace velk::registre::essai
