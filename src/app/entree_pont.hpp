#pragma once
// Requests of the scheme "velk-bureau": the shell calls the handler on its loop for each one;
// the handler starts one task per request on the shell's run time and returns at once, so a slow
// request never holds the others. The reply is handed to the responder exactly as the bridge
// gives it, with no time limit of the entry's own.

#include <functional>

#include <boost/asio/awaitable.hpp>

#include "plateforme/coquille.hpp"

namespace velk::app {
class Appli;
}

namespace velk::main {

using TraitementPont = std::function<boost::asio::awaitable<plateforme::ReponseSchema>(
    app::Appli&, plateforme::RequeteSchema)>;

// The bridge's handler. Until the bridge's routes exist, every request gets the bridge's refusal
// of an unknown request: 404 {"erreur": "Le pont VELK ne connaît pas cette demande."}.
boost::asio::awaitable<plateforme::ReponseSchema>
traiter_requete_pont(app::Appli& appli, plateforme::RequeteSchema requete);

// The shell's handler of the scheme. `traiter` is the bridge's handler (tests give their own).
void sur_requete_pont(app::Appli& appli, plateforme::RequeteSchema requete,
                      plateforme::Repondeur repondeur,
                      TraitementPont traiter = traiter_requete_pont);

} // namespace velk::main
