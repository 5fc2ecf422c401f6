#pragma once
// The running total of the space freed by the space pass, "place-liberee.json".

#include <cstdint>
#include <filesystem>
#include <optional>

namespace velk::app {
class Appli;
}

namespace velk::miroir {

// "place-liberee.json" in the data folder (the folder is not created); nothing without one.
std::optional<std::filesystem::path> chemin_place_liberee(app::Appli& appli);
// Its total {"octets": n}: nothing without a data folder, for a missing, unreadable or non-JSON
// file, or when "octets" is not a non-negative integer that fits 64 bits.
std::optional<std::uint64_t> place_liberee(app::Appli& appli);

} // namespace velk::miroir
