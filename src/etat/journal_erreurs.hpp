#pragma once
// The error-report queue: failure lines of the journal waiting to be sent to the service.

#include <cstddef>
#include <expected>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

namespace velk::app {
class Appli;
}

namespace velk::journal {

// The queue keeps only its most recent lines.
inline constexpr std::size_t LIMITE_ERREURS = 500;

// "erreurs-a-envoyer.jsonl" in the data folder (not created); nothing without a data folder.
std::optional<std::filesystem::path> chemin_erreurs(app::Appli& appli);

// Queues one line as {"ligne": ...}, keeping the last 500. Never fails.
void mettre_erreur_en_file(app::Appli& appli, std::string_view ligne);

// Held around every read-change-write of the queue file, never across a network exchange.
std::mutex& verrou_erreurs();

// The file's lines as they are (a missing file gives none); nothing when the file is there but
// cannot be read, which no one may then write over. Under verrou_erreurs.
std::optional<std::vector<std::string>> lire_file_erreurs(const std::filesystem::path& chemin);

// Rewrites the file atomically with these lines, each ended by "\n". Under verrou_erreurs; its
// failure is said by the caller once the lock is released (the journal line queues itself).
std::expected<void, std::error_code> ecrire_file_erreurs(const std::filesystem::path& chemin,
                                                         const std::vector<std::string>& lignes);

} // namespace velk::journal
