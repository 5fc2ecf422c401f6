#pragma once
// Bringing service files down: one file version with resume, the service tree of a project, and
// the lists of an activity's projects and project folders that the download pass reads.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json_fwd.hpp>

#include "etat/service.hpp"
#include "ouvrir/descente_fiches.hpp"
#include "service/dossier.hpp"
#include "socle/resultat.hpp"

namespace velk::app {
class Appli;
}
namespace velk::session {
struct Session;
}
namespace velk::activite {
struct Pose;
}

namespace velk::descente {

// The current version of the file, downloaded with resume into `destination` (see
// activite::telecharger_avec_reprise, which checks an inherited partial against `empreinte`).
// The bytes of the file, or the user's sentence of the first step that failed.
boost::asio::awaitable<Resultat<std::uint64_t>>
telecharger_fichier(app::Appli& appli, session::Session session, std::string fichier,
                    std::filesystem::path destination,
                    std::optional<std::string> empreinte = std::nullopt);
// The same, the finished file going where `choix` says (activite::ChoixPose) instead of
// replacing `destination`.
boost::asio::awaitable<Resultat<std::uint64_t>>
telecharger_fichier(app::Appli& appli, session::Session session, std::string fichier,
                    std::filesystem::path destination, std::optional<std::string> empreinte,
                    std::function<Resultat<activite::Pose>(int)> choix);

// --- The service tree of a project (its records: ouvrir/descente_fiches.hpp) ---

// Every row of a table, in pages of 1,000 ordered by "id".
boost::asio::awaitable<Resultat<std::vector<nlohmann::json>>>
lire_pages(app::Appli& appli, dossier::AccesBase acces, miroir::Paires paires, std::string table);

// The project's folders, disk names and live files, in three reads; `filtre` (a column and its
// condition) narrows the two reads of "files". The first failed read's sentence.
boost::asio::awaitable<Resultat<ArbreDistant>>
arbre_distant(app::Appli& appli, dossier::AccesBase acces, std::string projet,
              std::optional<std::pair<std::string, std::string>> filtre = std::nullopt);

// The whole project, or only the files of the list (folders are still read whole, so that
// their paths stay complete). Identifiers that do not have the service's form are refused.
boost::asio::awaitable<Resultat<ArbreDistant>>
arbres_distants(app::Appli& appli, dossier::AccesBase acces, std::string projet,
                std::optional<std::vector<std::string>> fichiers = std::nullopt);

// --- Lists of an activity ---

// Identifier to name of the service's project folders that are not deleted.
boost::asio::awaitable<Resultat<std::unordered_map<std::string, std::string>>>
lire_dossiers_projets(app::Appli& appli, dossier::AccesBase acces);

// The activity's projects that are not deleted, each with the name of its folder in `dossiers`.
boost::asio::awaitable<Resultat<std::vector<service::ProjetDuSiteRange>>>
lire_projets_activite(app::Appli& appli, dossier::AccesBase acces, std::string org,
                      std::unordered_map<std::string, std::string> dossiers);
// The project rows that `service::ligne_id_titre_dossier` reads, in order, each with the name
// of its folder in `dossiers`.
std::vector<service::ProjetDuSiteRange>
collecter_fichiers(const std::unordered_map<std::string, std::string>& dossiers,
                   const std::vector<nlohmann::json>& lignes);

} // namespace velk::descente
