#pragma once
// The projects the hosted database lets the signed-in user read, for the embedded pages: read
// again in full at every call, 1,000 rows a page, most recently updated first.

#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "etat/projets_liste.hpp"
#include "socle/http.hpp"
#include "socle/resultat.hpp"

namespace velk::app {
class Appli;
}
namespace velk::session {
struct Session;
}

namespace velk::main {

inline constexpr std::string_view PROJETS_SANS_RESEAU =
    "Pas de réseau. Tes projets s'afficheront au retour.";
inline constexpr std::string_view PROJETS_SANS_SESSION =
    "Connecte-toi dans la fenêtre VELK pour voir tes projets.";
inline constexpr std::string_view PROJETS_BASE_INJOIGNABLE =
    "VELK n'a pas pu joindre la base. Reconnecte-toi dans la fenêtre, puis réessaie.";
inline constexpr std::size_t PROJETS_PAR_PAGE = 1000;

// One page of the table "projects" from `offset` (decimal text), with the session's token and
// the public key. No error of its own: the outcome is the request's.
boost::asio::awaitable<socle::http::ResultatHttp> page_projets(app::Appli& appli,
                                                               const session::Session& session,
                                                               std::string offset, std::string cle);

// Every page, then the rows as projects in the service's order, or the user's sentence: no
// network (marked cut, or no answer), no session, the key's own failure, or the base not
// reachable (a refused status, a second 401 on one page, a body that is no array). A 401 forgets
// the public key and config.json and asks the same page once more with a new key.
boost::asio::awaitable<Resultat<std::vector<ProjetListe>>> lister_projets_page(app::Appli& appli);

} // namespace velk::main
