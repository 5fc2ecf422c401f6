#pragma once
// Wall-clock seconds since 1970, and Windows file times turned into them.

#include <chrono>
#include <cstdint>

namespace velk::temps {

// Now, in whole seconds since 1970-01-01 UTC; 0 while the clock reads an earlier moment.
std::uint64_t maintenant();

// The same rule for a given instant (rounded down; 0 before 1970).
std::uint64_t secondes_depuis_1970(std::chrono::system_clock::time_point instant);

// A Windows file time (100 ns units since 1601, as its two 32-bit halves) in whole seconds
// since 1970; 0 for anything earlier.
std::uint64_t secondes_unix(std::uint32_t bas, std::uint32_t haut);

} // namespace velk::temps
