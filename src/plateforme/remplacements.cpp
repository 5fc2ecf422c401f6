/*
 * Keeps the current Remplacements in one process-wide slot under a mutex; nested installs must end
 * in reverse order, since each puts back what it displaced.
 */
#include "plateforme/remplacements.hpp"

#include <mutex>

namespace velk::plateforme {

namespace {
struct Place {
    std::mutex verrou;
    std::shared_ptr<const Remplacements> actifs;
};
Place& place() {
    static Place p;
    return p;
}
} // namespace

std::shared_ptr<const Remplacements> remplacements_actifs() {
    auto& p = place();
    std::lock_guard verrou(p.verrou);
    // A shared copy: it stays valid even if the installation ends while the caller uses it.
    return p.actifs;
}

PoseRemplacements::PoseRemplacements(Remplacements remplacements) {
    auto& p = place();
    std::lock_guard verrou(p.verrou);
    precedents_ = std::move(p.actifs);
    p.actifs = std::make_shared<const Remplacements>(std::move(remplacements));
}

PoseRemplacements::~PoseRemplacements() {
    auto& p = place();
    std::lock_guard verrou(p.verrou);
    p.actifs = std::move(precedents_);
}

} // namespace velk::plateforme
