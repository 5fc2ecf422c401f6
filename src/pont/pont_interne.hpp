#pragma once
// Route bodies shared between the bridge's sources.

#include <string>

#include <boost/asio/awaitable.hpp>

#include "plateforme/coquille.hpp"

namespace velk::app {
class Appli;
}

namespace velk::pont {

// POST /navigateur: a video link the site's player refuses, opened in the system's browser.
boost::asio::awaitable<plateforme::ReponseSchema>
ouvrir_navigateur(app::Appli& appli, plateforme::RequeteSchema requete, std::string identifiant);

} // namespace velk::pont
