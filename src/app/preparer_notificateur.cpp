#include "app/preparer_notificateur.hpp"

#include "noyau/appli.hpp"
#include "plateforme/coquille.hpp"

namespace velk::main {

bool Notificateur::remplir(Envoi envoi) {
    std::lock_guard verrou(verrou_);
    if (envoi_ || !envoi) {
        return false;
    }
    envoi_ = std::move(envoi);
    return true;
}

bool Notificateur::rempli() const {
    std::lock_guard verrou(verrou_);
    return static_cast<bool>(envoi_);
}

bool Notificateur::envoyer(std::string_view titre, std::string_view corps) const {
    Envoi envoi;
    {
        std::lock_guard verrou(verrou_);
        envoi = envoi_;
    }
    if (!envoi) {
        return false;
    }
    // Outside the lock: the shell may wait for its loop, which may be sending too.
    envoi(titre, corps);
    return true;
}

Notificateur& NOTIFICATEUR(app::Appli& appli) {
    return appli.etat<Notificateur>();
}

Notificateur::Envoi notificateur_coquille(app::Appli& appli) {
    return [&appli](std::string_view titre, std::string_view corps) {
        (void)appli.coquille().notifier(
            plateforme::Notification{std::string(titre), std::string(corps), {}});
    };
}

} // namespace velk::main
