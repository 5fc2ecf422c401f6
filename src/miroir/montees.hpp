#pragma once
// The count of per-file upload jobs of the mirror and studio passes running now: each job adds
// one when it starts and removes it when it ends, whatever the outcome. An update installation
// waits until it is zero.

#include <atomic>
#include <cstdint>

namespace velk::miroir {

inline std::atomic<std::uint64_t> MONTEES_EN_COURS{0};

} // namespace velk::miroir
