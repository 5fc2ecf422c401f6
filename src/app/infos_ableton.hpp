#pragma once
// Once per data folder, the Live folders of the mirrored and studio roots get their project
// info. A start-up task: it draws on the mirror, the library and studio mode, so it sits here.

#include <string_view>

#include <boost/asio/awaitable.hpp>

namespace velk::app {
class Appli;
}

namespace velk::logiciels {

// Its presence stops the repair for good; its content is never read.
inline constexpr std::string_view MARQUEUR_INFOS_ABLETON = "infos-ableton-1110.json";

// After 90 s, every folder holding a Live set below the mirrors' roots (active or not) and
// studio mode's root gets its "Ableton Project Info"; the folders repaired are listed in the
// marker, and one journal line gives their number.
boost::asio::awaitable<void> reparer_infos_ableton(app::Appli& appli);

} // namespace velk::logiciels
