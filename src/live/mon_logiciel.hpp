#pragma once
// The music software the user prefers, as the service keeps it for each user, and the guess
// sent at start when the site holds no choice.

#include <filesystem>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

namespace velk::app {
class Appli;
}
namespace velk::logiciels {
struct Logiciel;
}

namespace velk::mon_logiciel {

// Written after the service accepted a guess; nothing reads it.
inline constexpr std::string_view MARQUEUR_ENVOI = "mon-logiciel-envoye.json";

// The row of the music-software table of the first program the user declared on the service
// (RPC "mes_logiciels"), or nullptr. Every failure (no session, the service silent or refusing,
// a reply of another shape, an id no row has) gives nullptr, without a journal line.
boost::asio::awaitable<const logiciels::Logiciel*> lire_mes_logiciels(app::Appli& appli);

// Start-up task: after 300 s, when the user's profile holds no preferred software, the program
// guessed from the projects' counts and the installed programs goes to the service
// ("definir_mes_logiciels"), with one journal line and the marker. Any failure ends it without
// a trace; the profile alone decides whether a guess is made.
boost::asio::awaitable<void> deviner_et_envoyer(app::Appli& appli);
// The same over the given install folders (by default those of `dossiers_d_installation`).
boost::asio::awaitable<void> deviner_et_envoyer(app::Appli& appli,
                                                std::vector<std::filesystem::path> candidats);

} // namespace velk::mon_logiciel
