// Once per data folder: the Live folders of the mirrored and studio roots get their project
// info, which Live wants beside a set to treat the folder as a project.

#include "app/infos_ableton.hpp"

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "bibliotheque/infos_ableton.hpp"
#include "etat/chemins.hpp"
#include "etat/disque.hpp"
#include "etat/journal.hpp"
#include "miroir/etat_miroir.hpp"
#include "socle/horloge_asio.hpp"
#include "socle/runtime.hpp"
#include "studio/studio.hpp"

namespace velk::logiciels {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

constexpr auto PREMIERE_ATTENTE = 90s;

// The mirrors' roots in the order of their states, then studio mode's, whether on or not.
std::vector<fs::path> racines(app::Appli& appli) {
    std::vector<fs::path> liste;
    for (const auto& etat : miroir::etats(appli)) {
        liste.emplace_back(etat.racine);
    }
    if (const auto studio = studio::lire_config(appli)) {
        liste.emplace_back(studio->racine);
    }
    return liste;
}

// The folders given their project info, in the order they were repaired. A folder reachable
// from two roots has it after the first walk, so the second no longer lists it.
std::vector<std::string> reparer(const std::vector<fs::path>& racines) {
    std::vector<std::string> repares;
    for (const auto& racine : racines) {
        if (racine.empty()) {
            continue;
        }
        for (const auto& dossier : bibliotheque::dossiers_de_sets(racine)) {
            // A folder that cannot take it (read-only, gone) is left; the walk goes on.
            if (bibliotheque::poser_infos_ableton(dossier).value_or(false)) {
                repares.push_back(chemins::texte_de(dossier));
            }
        }
    }
    return repares;
}

} // namespace

asio::awaitable<void> reparer_infos_ableton(app::Appli& appli) {
    co_await socle::horloge::dormir(PREMIERE_ATTENTE);
    const auto marqueur = chemins::fichier_donnees(appli, MARQUEUR_INFOS_ABLETON);
    if (!marqueur) {
        co_return;
    }
    const auto nombre =
        co_await socle::bloquant([&appli, &marqueur]() -> std::optional<std::size_t> {
            std::error_code ec;
            // Whatever stands under the name (even a folder) stops the repair; a failed look counts
            // as absent.
            if (fs::exists(fs::symlink_status(*marqueur, ec))) {
                return std::nullopt;
            }
            const auto repares = reparer(racines(appli));
            const auto octets = nlohmann::json{{"reparés", repares}}.dump(
                -1, ' ', false, nlohmann::json::error_handler_t::replace);
            // Not written: the repair runs again at the next start, finding only what is left.
            (void)disque::ecrire_en_place(*marqueur, octets);
            return repares.size();
        });
    if (!nombre) {
        co_return;
    }
    journal::noter(appli, fmt::format("projets Ableton : {} dossier(s) sans « Ableton Project "
                                      "Info » réparés",
                                      *nombre));
}

} // namespace velk::logiciels
