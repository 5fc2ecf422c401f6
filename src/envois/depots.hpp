#pragma once
// Drops: files and folders dropped on the window, picked in the tray's picker or named on the
// command line, turned into a deposit that the site then sends to a project.

#include <cstdint>
#include <filesystem>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "socle/horloge.hpp"
#include "socle/resultat.hpp"

namespace velk::app {
class Appli;
}

namespace velk::depots {

inline constexpr std::string_view EVENEMENT_DEPOT = "velk-bureau-depot";
inline constexpr std::string_view TITRE_CHOIX = "Quels fichiers déposer dans VELK ?";
inline constexpr std::string_view DEPOT_INCONNU =
    "Ce dépôt n'existe plus. Glisse à nouveau les fichiers sur la fenêtre.";
inline constexpr std::string_view TITRE_RIEN = "Rien à envoyer";
inline constexpr std::string_view CORPS_RIEN =
    "Glisse des fichiers audio (WAV, AIFF, MP3, FLAC…) sur la fenêtre pour les envoyer dans un "
    "projet. Un projet entier s'ouvre avec « Ouvrir » dans VELK.";

// Announced deposits are held this long before the next deposit drops them, in seconds.
inline constexpr std::uint64_t AGE_PERIME = 3600;
// No deposit is announced earlier than this after the start: the pages need the time to load.
inline constexpr auto ATTENTE_DEPART = std::chrono::seconds(8);

// One remembered deposit, kept in memory only.
struct DepotEnAttente {
    std::string id;          // random UUID v4, lower case
    std::uint64_t quand = 0; // when it was remembered, Unix seconds
    std::vector<std::filesystem::path> fichiers;
};

// The deposits announced to the pages and not sent yet, in the order they were made.
struct EnAttente {
    std::mutex verrou;
    std::vector<DepotEnAttente> depots;
};
// The process-wide list.
EnAttente& EN_ATTENTE();

// The tray's file picker: runs on the blocking pool, blocks until the picker is closed, and hands
// the chosen local files to `lancer`.
void choisir_fichiers(app::Appli& appli);

// Starts `deposer` on the blocking pool of the shell's run time and returns at once.
void lancer(app::Appli& appli, std::vector<std::filesystem::path> chemins);

// Turns the paths into a deposit announced to the pages, or the notice that nothing can be sent.
// Blocks: waits until 8 s after the start, walks the folders. `lancement` is the start instant
// (`main::DEBUT` in the first form).
void deposer(app::Appli& appli, std::vector<std::filesystem::path> chemins);
void deposer(app::Appli& appli, std::vector<std::filesystem::path> chemins,
             socle::horloge::Instant lancement);

// Queues the files of a remembered deposit for a project, taking the deposit out of the list.
// Gives the number of entries added, or DEPOT_INCONNU.
Resultat<std::uint64_t> envoyer(app::Appli& appli, std::string_view depot, std::string projet,
                                std::string titre);

// The audio files (`veille::est_audio`) among the paths and below the folders among them (links
// inside a folder not followed), sorted in path order without duplicates. A path that is not a
// folder is kept when its name is audio, whether or not it exists.
std::vector<std::filesystem::path>
fichiers_audio(const std::vector<std::filesystem::path>& chemins);

// The files whose metadata can be read (links followed) and whose size is not 0, with that size,
// in the given order; the others are dropped without a word.
std::vector<std::pair<std::filesystem::path, std::uint64_t>>
fichiers_presents(std::vector<std::filesystem::path> chemins);

} // namespace velk::depots
