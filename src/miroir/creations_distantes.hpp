#pragma once
// Folders and projects created on the service through the hosted database and the site.

#include <boost/asio/awaitable.hpp>

#include "miroir/rest_appels.hpp"
#include "socle/resultat.hpp"

#include <optional>
#include <string>

namespace velk::miroir {

// Procedure "creer_dossier_fichiers" {"p_project", "p_nom", "p_parent"}; one more try when the
// failure carries the unique-key code "23505". The new folder's identifier, or the failure
// text, or "pas d'identifiant de dossier".
boost::asio::awaitable<Resultat<std::string>>
creer_dossier_distant(ContexteRest contexte, std::string projet, std::string nom,
                      std::optional<std::string> parent);

// POST "{site}/api/projet" {"titre", "orgId"}: the new project's identifier. A project of that
// title already in the activity is refused with the sentence that asks to link or rename.
boost::asio::awaitable<Resultat<std::string>>
creer_projet_distant(ContexteRest contexte, std::string titre, std::string org);

} // namespace velk::miroir
