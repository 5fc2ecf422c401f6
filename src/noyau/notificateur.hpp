#pragma once
// `main::NOTIFICATEUR`: the slot through which background code shows a system notification
// (the tray status task's low-disk notice, the drop handling's "Rien à envoyer"). The set-up hook
// fills it once; a caller that finds it empty skips its notification.

#include <functional>
#include <mutex>
#include <string>
#include <string_view>

namespace velk::app {
class Appli;
}

namespace velk::main {

class Notificateur {
public:
    using Envoi = std::function<void(std::string_view titre, std::string_view corps)>;

    // Fills the slot; a slot already filled keeps its first sender (false then).
    bool remplir(Envoi envoi);
    bool rempli() const;
    // Sends through the slot; false when it is still empty and nothing was sent.
    bool envoyer(std::string_view titre, std::string_view corps) const;

private:
    mutable std::mutex verrou_;
    Envoi envoi_;
};

// The slot of this application.
Notificateur& NOTIFICATEUR(app::Appli& appli);

} // namespace velk::main
