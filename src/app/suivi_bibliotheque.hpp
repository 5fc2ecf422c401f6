#pragma once
// The start-up task that keeps the library after the service's names.

#include <chrono>

#include <boost/asio/awaitable.hpp>

namespace velk::app {
class Appli;
}

namespace velk::main {

inline constexpr std::chrono::seconds PREMIER_SUIVI_DES_NOMS{120};
inline constexpr std::chrono::seconds ENTRE_DEUX_SUIVIS_DES_NOMS{300};

// A name-following pass 120 s after the start, then 300 s after each pass ends, so passes never
// overlap. Never returns.
boost::asio::awaitable<void> suivi_bibliotheque_periodique(app::Appli& appli);

} // namespace velk::main
