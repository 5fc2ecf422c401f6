#pragma once
// bibliotheque.json: the library as the file-manager extension shows it, rebuilt from the service.

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string_view>

#include <boost/asio/awaitable.hpp>

namespace velk::app {
class Appli;
}

namespace velk::bibliotheque {

// Where the writer works: the application bundle, which holds the companion tool, and the shared
// folder the file goes to. Without either the writer does nothing.
struct LieuxArbre {
    std::optional<std::filesystem::path> paquet;
    std::optional<std::filesystem::path> conteneur;
};

inline constexpr std::string_view FICHIER_ARBRE = "bibliotheque.json";
inline constexpr std::string_view OUTIL_EMPLACEMENTS = "Contents/MacOS/velk-fichiers-domaine";
// Projects measured per request.
inline constexpr std::size_t MESURES_PAR_LOT = 2000;

// Follows the service's names, then writes the whole tree and runs the companion tool. Every
// problem ends in the journal. Writers run one at a time. The first form takes the running
// program's bundle and shared folder, so here it ends at once.
boost::asio::awaitable<void> ecrire_arbre(app::Appli& appli);
boost::asio::awaitable<void> ecrire_arbre(app::Appli& appli, LieuxArbre lieux);

} // namespace velk::bibliotheque
