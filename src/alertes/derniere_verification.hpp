#pragma once
// The time of the last automatic update check, shared by the check at the main window's focus and
// the periodic check of the updates.

#include <cstdint>
#include <mutex>
#include <optional>

namespace velk::maj {

// `maj::DERNIERE_VERIFICATION` (alertes/maj.hpp): the time of the last automatic update check
// (wall seconds), empty at start; shared by the periodic check and the main window's focus
// handler, each of which takes its lock for one comparison and one store.
struct DerniereVerification {
    std::mutex verrou;
    std::optional<std::int64_t> quand;
};

} // namespace velk::maj

namespace velk::main {

// The focus rule: true, and the time set to `maintenant`, when no check is recorded, when
// `intervalle` seconds (300 for the focus) or more have passed since it, or when it lies in the
// future.
bool reserver_verification(maj::DerniereVerification& derniere, std::int64_t maintenant,
                           std::int64_t intervalle = 300);

} // namespace velk::main
