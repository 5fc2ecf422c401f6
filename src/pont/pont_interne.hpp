#pragma once
// Route bodies shared between the bridge's sources.

#include <string>

#include <boost/asio/awaitable.hpp>

#include "plateforme/coquille.hpp"
#include "socle/resultat.hpp"

namespace velk::app {
class Appli;
}
namespace velk::ableton {
struct Commande;
}

namespace velk::pont {

// POST /navigateur: a video link the site's player refuses, opened in the system's browser.
boost::asio::awaitable<plateforme::ReponseSchema>
ouvrir_navigateur(app::Appli& appli, plateforme::RequeteSchema requete, std::string identifiant);

// GET /live/set/{x}: one of the site's sets loaded for the Live link.
boost::asio::awaitable<plateforme::ReponseSchema>
route_set_live(app::Appli& appli, plateforme::RequeteSchema requete, std::string set);
// POST /live/commande: a transport order for the Live session.
boost::asio::awaitable<plateforme::ReponseSchema>
route_commande_live(app::Appli& appli, plateforme::RequeteSchema requete, std::string identifiant);

// The order, or the fixed sentence of an unreadable body in place of the reader's error.
Resultat<ableton::Commande> erreur_commande(Resultat<ableton::Commande> lue);

} // namespace velk::pont
