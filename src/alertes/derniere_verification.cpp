/*
 * Grants or refuses an automatic check, testing and storing its time under one lock.
 */
#include "alertes/derniere_verification.hpp"

namespace velk::main {

bool reserver_verification(maj::DerniereVerification& derniere, std::int64_t maintenant,
                           std::int64_t intervalle) {
    std::lock_guard verrou(derniere.verrou);
    // Recorded at 1000 with 300: 1299 is refused, 1300 granted.
    if (derniere.quand && maintenant >= *derniere.quand &&
        maintenant - *derniere.quand < intervalle) {
        return false;
    }
    derniere.quand = maintenant;
    return true;
}

} // namespace velk::main
