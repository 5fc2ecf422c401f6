/*
 * Wraps the shell's notification call as a sender that copies both texts and keeps a reference to
 * `appli`, which must outlive it.
 */
#include "app/preparer_notificateur.hpp"

#include "noyau/appli.hpp"
#include "plateforme/coquille.hpp"

namespace velk::main {

Notificateur::Envoi notificateur_coquille(app::Appli& appli) {
    return [&appli](std::string_view titre, std::string_view corps) {
        (void)appli.coquille().notifier(
            plateforme::Notification{std::string(titre), std::string(corps), {}});
    };
}

} // namespace velk::main
