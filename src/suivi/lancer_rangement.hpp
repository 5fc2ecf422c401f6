#pragma once
// The start-up tidying task that the set-up hook starts once.

#include <boost/asio/awaitable.hpp>

namespace velk::app {
class Appli;
}

namespace velk::main {

// The command file, then the once-per-version tidying step; then starts the tidying loop on the
// background run time and ends.
boost::asio::awaitable<void> lancer_rangement(app::Appli& appli);

} // namespace velk::main
