#pragma once
// The tray's uninstall entry. The program never removes itself: it tells the user how the system
// removes programs, and keeps running.

#include <string_view>

#include <boost/asio/awaitable.hpp>

namespace velk::app {
class Appli;
}

namespace velk::desinstaller {

inline constexpr std::string_view TITRE = "Désinstaller VELK";
inline constexpr std::string_view TEXTE =
    "Pour désinstaller VELK sous Linux : passe par le gestionnaire de logiciels ou de paquets de "
    "ta distribution. Tes dossiers de musique ne sont pas touchés.";

// Shows the explanation and waits until the user closes it (blocking: never on the loop thread).
// True when it was confirmed.
bool expliquer(app::Appli& appli);

// The task the tray starts and does not wait for: the explanation on the blocking pool, then the
// end, whatever it gave. Nothing is removed or logged.
boost::asio::awaitable<void> desinstaller(app::Appli& appli);

} // namespace velk::desinstaller
