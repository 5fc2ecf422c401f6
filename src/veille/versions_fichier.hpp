#pragma once
// The versions of one local file's service file, as the panel lists them, and an earlier version
// put back beside the file without overwriting anything.

#include "etat/registre.hpp"
#include "socle/resultat.hpp"
#include "veille/versions.hpp"

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace velk::app {
class Appli;
}

namespace velk::versions {

struct VersionFichier {
    std::uint32_t no = 0;
    std::string quand; // "07/03 14:05" on this computer's clock, else the service's text
    std::uint64_t taille = 0;
    bool courante = false;
    bool operator==(const VersionFichier&) const = default;
};

struct VersionsFichier {
    std::string chemin;
    std::string nom;
    std::vector<VersionFichier> versions; // highest number first
    bool operator==(const VersionsFichier&) const = default;
};
// {"chemin","nom","versions":[{"no","quand","taille","courante"}...]}, keys in that order.
std::string json_versions(const VersionsFichier& versions);

struct ListeVersions {
    std::uint32_t courante = 0;
    std::vector<VersionDuSite> versions;
};

inline constexpr std::string_view TITRE_CHOIX = "Les versions de quel fichier ?";
inline constexpr std::string_view INCONNU_A_MONTRER =
    "Ce fichier n'est pas encore sur VELK : aucune version à montrer.";
inline constexpr std::string_view INCONNU = "Ce fichier n'est pas encore sur VELK.";
inline constexpr std::string_view PLUS_SUR_VELK = "Ce fichier n'est plus sur VELK.";
inline constexpr std::string_view VERSION_DISPARUE = "Cette version n'existe plus sur VELK.";
inline constexpr std::string_view DEJA_A_COTE =
    "Cette version est déjà à côté : rien n'est écrasé.";
inline constexpr std::string_view SANS_SESSION =
    "Connecte-toi dans la fenêtre VELK pour récupérer une version.";

// The user's one local file, from a dialog opening in `depart` when that is a folder; nothing
// when cancelled or when the answer is not a local file. Runs on the blocking pool.
boost::asio::awaitable<std::optional<std::filesystem::path>>
choisir_fichier(app::Appli& appli, std::optional<std::filesystem::path> depart);

// The registry's entry for the path, if any.
std::optional<registre::Fiche> fiche_du_chemin(app::Appli& appli,
                                               const std::filesystem::path& chemin);

// The file's current version number and its versions as the service orders them.
boost::asio::awaitable<Resultat<ListeVersions>> lister_versions(app::Appli& appli,
                                                                std::string fichier);

// For an RFC 3339 date seen at `decalage` seconds east of UTC: "07/03 14:05" for the list and
// "07-03 14h05" for a copy's label; nothing when the text does not read.
std::optional<std::pair<std::string, std::string>> dates_de_version(std::string_view date,
                                                                    std::int64_t decalage);

// The page commands' work: the chosen file's versions (nothing when the dialog is cancelled),
// and version `no` of `chemin` downloaded beside it, giving the copy's path.
boost::asio::awaitable<Resultat<std::optional<VersionsFichier>>>
versions_du_fichier_choisi(app::Appli& appli);
boost::asio::awaitable<Resultat<std::filesystem::path>>
restaurer_version(app::Appli& appli, std::string chemin, std::uint32_t no);

} // namespace velk::versions
