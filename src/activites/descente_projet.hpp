#pragma once
// Bringing a project of an activity down: the plan that says, for each service file, whether it
// is here, goes to its own place or arrives beside a local file under a conflict name; and the
// run that downloads the plan one file after another and records what it wrote.

#include "activites/arbre.hpp"
#include "etat/registre.hpp"
#include "socle/resultat.hpp"

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace velk::app {
class Appli;
}

namespace velk::activite {

enum class GenreDescente : std::uint8_t { deja_la, a_sa_place, a_cote };

// One planned file.
struct FichierADescendre {
    std::string fichier; // the service file
    std::filesystem::path chemin;
    std::uint32_t version = 0; // the service's current version when planned
    GenreDescente genre = GenreDescente::deja_la;
    bool operator==(const FichierADescendre&) const = default;
};

struct BilanDescente {
    std::uint64_t recus = 0;
    std::uint64_t conflits = 0;
    std::uint64_t sautes = 0;
    std::uint64_t octets = 0;
    bool operator==(const BilanDescente&) const = default;
};
// {"recus","conflits","sautes","octets"} in that order.
std::string json_bilan(const BilanDescente& bilan);

inline constexpr std::string_view EVENEMENT_DESCENTE = "descente";
inline constexpr std::string_view SANS_DOSSIER_SUIVI =
    "Choisis d'abord le dossier de cette activité.";

// The local date and time "2025-03-07 14h05" of the instant (at UTC when this computer cannot
// tell its offset).
std::string horodatage_conflit(std::chrono::system_clock::time_point instant);
std::string horodatage_conflit();

// "{stem} (conflit, {stamp}){ (n) from 2}{.ext}" in the folder of `place`: the first such path
// that does not exist and that `pris` does not refuse.
std::filesystem::path
place_en_conflit(const std::filesystem::path& place, std::string_view horodatage,
                 const std::function<bool(const std::filesystem::path&)>& pris);

// The service file's own place below the project's folder: each folder name and the file's
// name made local.
std::filesystem::path place_du_fichier(const std::filesystem::path& dossier_projet,
                                       const FichierSite& fichier);

// One entry per service file, in the service's order. A local file is overwritten only when the
// registry records that very service file there with the file's current fingerprint.
std::vector<FichierADescendre> plan_descente(const std::filesystem::path& dossier_projet,
                                             const std::vector<FichierSite>& fichiers,
                                             const registre::Registre& copie,
                                             std::string_view horodatage);

// Prepares the project's folders, plans, downloads what the plan asks one file after another
// and records each file written. The first failure stops the run; what was written before it
// stays recorded. Two runs for one project go one after the other.
boost::asio::awaitable<Resultat<BilanDescente>> descendre_projet(app::Appli& appli, std::string org,
                                                                 std::string projet);

} // namespace velk::activite
