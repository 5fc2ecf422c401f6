#pragma once
// The time of the last automatic update check, shared by the check at the main window's focus and
// the periodic check of the updates.

#include <cstdint>
#include <mutex>
#include <optional>

namespace velk::main {

// The time (wall seconds): a managed state object, `appli.etat<DerniereVerification>()`.
struct DerniereVerification {
    std::mutex verrou;
    std::optional<std::int64_t> quand;
};

// The focus rule: true, and the time set to `maintenant`, when no check is recorded, when
// `intervalle` seconds (300 for the focus) or more have passed since it, or when it lies in the
// future.
bool reserver_verification(DerniereVerification& derniere, std::int64_t maintenant,
                           std::int64_t intervalle = 300);

} // namespace velk::main
