// The hold of the watcher of local changes, under its own lock, and the followed folders.

#include "suivi/suivi_mac_controle.hpp"

#include <chrono>
#include <mutex>

#include "noyau/appli.hpp"

namespace velk::suivi_mac {

namespace {

struct Retenue {
    std::mutex verrou;
    std::optional<socle::horloge::Instant> echeance;
};

Retenue& retenue() {
    static Retenue r;
    return r;
}

} // namespace

void reporter_controle(bool long_) {
    using namespace std::chrono_literals;
    const auto echeance = socle::horloge::maintenant() + (long_ ? 3600s : 10s);
    auto& r = retenue();
    std::lock_guard verrou(r.verrou);
    r.echeance = echeance;
}

std::optional<socle::horloge::Instant> prochain_controle() {
    auto& r = retenue();
    std::lock_guard verrou(r.verrou);
    return r.echeance;
}

bool controle_retenu() {
    const auto echeance = prochain_controle();
    return echeance && *echeance > socle::horloge::maintenant();
}

RacinesSuivies& RACINES_SUIVIES(app::Appli& appli) {
    return appli.etat<RacinesSuivies>();
}

} // namespace velk::suivi_mac
