#include "noyau/notificateur.hpp"

#include "noyau/appli.hpp"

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

} // namespace velk::main
