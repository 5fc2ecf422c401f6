#pragma once
// Bringing a window of the program to the front: for the main window at a sign-in return, a
// panel link or the tray, and for the other windows the tray brings forward.

#include <functional>
#include <string>

#include <boost/asio/awaitable.hpp>

namespace velk::app {
class Appli;
}

namespace velk::main {

// Brings a window to the front: un-minimized, shown, focused (each failure dropped), then a task
// on the shell's run time that focuses it once more when it has really come up; that task ends
// with the application.
void montrer_fenetre(app::Appli& appli, std::string etiquette);
// The same, with the waiting task handed to `lancer` (tests that run it themselves).
void montrer_fenetre(app::Appli& appli, std::string etiquette,
                     const std::function<void(boost::asio::awaitable<void>)>& lancer);
// At most 20 checks about 50 ms apart: once the window is visible and not minimized, it is
// given the focus once more.
boost::asio::awaitable<void> attendre_fenetre(app::Appli& appli, std::string etiquette);

} // namespace velk::main
