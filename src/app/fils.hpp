#pragma once
// The accessibility diagnostic that belongs to start-up, and the sleep every dedicated thread of an
// application uses so that it can be stopped (noyau/dormir.hpp).

#include <atomic>
#include <cstdint>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "noyau/dormir.hpp"

namespace velk::app {
class Appli;
}

namespace velk::main {

// The accessibility state: 0 at start; 2 once the granted state has been logged.
std::atomic<std::uint8_t>& ETAT_ACCESSIBILITE(app::Appli& appli);

// The signing hash of the running executable as the diagnostic line shows it. Only the other
// platform's signing tool can tell it; here it is always "?".
std::string empreinte_signature();

// One round of the accessibility thread: logs "accessibilité : accordée (VELK {}, cdhash {})"
// the first time the state becomes 2.
void tour_accessibilite(app::Appli& appli);

// The accessibility diagnostic: a round, then one every 60 s, for the whole run. A task on FOND:
// after its first round it only wakes, which needs no thread of its own.
boost::asio::awaitable<void> fil_accessibilite(app::Appli& appli);

} // namespace velk::main
