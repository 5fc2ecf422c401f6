#pragma once
// Route bodies shared between the bridge's sources.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json_fwd.hpp>

#include "plateforme/coquille.hpp"
#include "socle/resultat.hpp"

namespace velk::app {
class Appli;
}
namespace velk::ableton {
struct Commande;
}
namespace velk::logiciels {
struct Logiciel;
}

namespace velk::rendu {
struct LigneMorceau;
}

namespace velk::pont {

// The file rows of a JSON array that `rendu::lire_morceau` reads, in order; nothing for
// anything but an array.
std::vector<rendu::LigneMorceau> collecter_fichiers(const nlohmann::json& lignes);

// Project titles the site sends keep this many characters.
inline constexpr std::size_t LONGUEUR_TITRE = 200;

// POST /navigateur: a video link the site's player refuses, opened in the system's browser.
boost::asio::awaitable<plateforme::ReponseSchema>
ouvrir_navigateur(app::Appli& appli, plateforme::RequeteSchema requete, std::string identifiant);

// GET /live/set/{x}: one of the site's sets loaded for the Live link.
boost::asio::awaitable<plateforme::ReponseSchema>
route_set_live(app::Appli& appli, plateforme::RequeteSchema requete, std::string set);
// POST /live/commande: a transport order for the Live session.
boost::asio::awaitable<plateforme::ReponseSchema>
route_commande_live(app::Appli& appli, plateforme::RequeteSchema requete, std::string identifiant);

// GET /activites, GET /etat/{projet}, GET and POST /reglages, GET /maj, POST /maj/installer,
// GET and POST /en-attente, GET /logiciels.
boost::asio::awaitable<plateforme::ReponseSchema>
route_activites(app::Appli& appli, plateforme::RequeteSchema requete, std::string identifiant);
boost::asio::awaitable<plateforme::ReponseSchema>
route_etat_projet(app::Appli& appli, plateforme::RequeteSchema requete, std::string projet);
boost::asio::awaitable<plateforme::ReponseSchema>
route_reglages(app::Appli& appli, plateforme::RequeteSchema requete, std::string identifiant);
boost::asio::awaitable<plateforme::ReponseSchema>
route_ecrire_reglages(app::Appli& appli, plateforme::RequeteSchema requete,
                      std::string identifiant);
boost::asio::awaitable<plateforme::ReponseSchema>
route_maj(app::Appli& appli, plateforme::RequeteSchema requete, std::string identifiant);
boost::asio::awaitable<plateforme::ReponseSchema>
route_installer_maj(app::Appli& appli, plateforme::RequeteSchema requete, std::string identifiant);
boost::asio::awaitable<plateforme::ReponseSchema>
route_en_attente(app::Appli& appli, plateforme::RequeteSchema requete, std::string identifiant);
boost::asio::awaitable<plateforme::ReponseSchema>
route_relancer_en_attente(app::Appli& appli, plateforme::RequeteSchema requete, std::string projet);
boost::asio::awaitable<plateforme::ReponseSchema>
route_logiciels(app::Appli& appli, plateforme::RequeteSchema requete, std::string identifiant);

// The music software of GET /logiciels: the installed programs with the preferred one first
// (their table order otherwise), that being the declared one when installed, else the one the
// project counts choose; none without either.
struct LogicielsInstalles {
    std::vector<const logiciels::Logiciel*> installes;
    const logiciels::Logiciel* prefere = nullptr;
};
LogicielsInstalles
preferer(std::vector<const logiciels::Logiciel*> installes, const logiciels::Logiciel* declare,
         const std::function<std::map<std::string, std::uint64_t, std::less<>>()>& comptes);

// POST /choisir-dossier, POST /importer/{projet}, POST /depots/{depot}/envoyer.
boost::asio::awaitable<plateforme::ReponseSchema>
route_choisir_dossier(app::Appli& appli, plateforme::RequeteSchema requete,
                      std::string identifiant);
boost::asio::awaitable<plateforme::ReponseSchema>
route_importer(app::Appli& appli, plateforme::RequeteSchema requete, std::string projet);
boost::asio::awaitable<plateforme::ReponseSchema>
route_envoyer_depot(app::Appli& appli, plateforme::RequeteSchema requete, std::string depot);

// The order, or the fixed sentence of an unreadable body in place of the reader's error.
Resultat<ableton::Commande> erreur_commande(Resultat<ableton::Commande> lue);

} // namespace velk::pont
