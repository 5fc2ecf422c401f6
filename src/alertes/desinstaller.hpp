#pragma once
// The tray's uninstall entry. The program never removes itself: it tells the user how the system
// removes programs, and keeps running.

#include <filesystem>
#include <optional>
#include <string_view>

#include <boost/asio/awaitable.hpp>

namespace velk::app {
class Appli;
}
namespace velk::inventaire {
class Listage;
}

namespace velk::desinstaller {

inline constexpr std::string_view TITRE = "Désinstaller VELK";
inline constexpr std::string_view TEXTE =
    "Pour désinstaller VELK sous Linux : passe par le gestionnaire de logiciels ou de paquets de "
    "ta distribution. Tes dossiers de musique ne sont pas touchés.";

// Shows how this system removes programs (the name is the one of the Windows build) and
// waits until the user closes it (blocking: never on the loop thread). True when it was confirmed.
bool expliquer_windows(app::Appli& appli);

// The task the tray starts and does not wait for: the explanation on the blocking pool, then the
// end, whatever it gave. Nothing is removed or logged.
boost::asio::awaitable<void> desinstaller(app::Appli& appli);

// The web view's cookie files left half-written are named "{identifier}.binarycookies_tmp_...",
// for the program's identifier (the data folder's name), this second identifier in the same
// reverse-domain form, and the package name.
inline constexpr std::string_view IDENTIFIANT_COOKIES = "fr.velk.desktop";

// Listing step: the next entry whose name begins, letter case counting, with one of the three
// cookie leftover prefixes; nothing at the end.
std::optional<std::filesystem::path> restes_de_cookies(inventaire::Listage& listage);

} // namespace velk::desinstaller
