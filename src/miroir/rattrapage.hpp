#pragma once
// The catch-up of linked projects: in every mirrored activity, the files of project folders the
// registry links to a service project that neither the mirror journal nor the registry records
// as they are now go up project by project, and the table of files waiting for upload, which
// the site shows through the bridge, is kept current.

#include <nlohmann/json_fwd.hpp>

#include <boost/asio/awaitable.hpp>

#include "miroir/aides.hpp"

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velk::app {
class Appli;
}
namespace velk::registre {
struct Registre;
}

namespace velk::miroir {

// A batch larger than this in one activity is not uploaded: its journal line asks for a check.
inline constexpr std::size_t PLAFOND_RATTRAPAGE = 500;

inline constexpr std::string_view RAISON_A_MONTER = "à monter";
inline constexpr std::string_view RAISON_PAS_MONTE =
    "pas monté, voir le journal ; nouvel essai au prochain rattrapage";

struct FichierEnAttente {
    std::string chemin; // the file's full path as text
    std::string raison;
    bool operator==(const FichierEnAttente&) const = default;
};

// Service project identifier -> its files waiting for upload, in the catch-up's order. Memory
// only; the lock is never held across a wait.
struct TableEnAttente {
    std::mutex verrou;
    std::map<std::string, std::vector<FichierEnAttente>> projets;
};
inline TableEnAttente EN_ATTENTE;

// The registry's files as the journal's index gives them: path text -> (size, time) recorded.
IndexFaits index_du_registre(const registre::Registre& registre);

// The table as {projet: {"fichiers": [{"chemin", "raison"}...], "n": count}}; {} when empty.
nlohmann::json echecs_en_json();

// The file as it is now, when it still waits: nothing when it is gone, or when the journal or
// the registry records its path with its present size and time.
std::optional<FichierEnAttente> reste_a_monter(const IndexFaits& journal,
                                               const registre::Registre& registre,
                                               const std::filesystem::path& chemin);

// One catch-up of every mirrored activity whose root is the folder it follows here; with a list,
// only files of those projects go up. Gives the number of files handed to the uploads; 0 at once
// while another catch-up or the mirror loop runs.
boost::asio::awaitable<std::uint64_t>
rattraper(app::Appli& appli, std::optional<std::vector<std::string>> projets = std::nullopt);

} // namespace velk::miroir
