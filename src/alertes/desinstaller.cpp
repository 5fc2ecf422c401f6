#include "alertes/desinstaller.hpp"

#include <string>

#include "app/appli.hpp"
#include "plateforme/coquille.hpp"
#include "socle/runtime.hpp"

namespace velk::desinstaller {

bool expliquer(app::Appli& appli) {
    plateforme::Message message;
    message.titre = std::string(TITRE);
    message.texte = std::string(TEXTE);
    const auto reponse = plateforme::attendre_message(appli.coquille(), std::move(message));
    return reponse.bouton.has_value();
}

boost::asio::awaitable<void> desinstaller(app::Appli& appli) {
    try {
        (void)co_await socle::bloquant([&appli] { return expliquer(appli); });
    } catch (const std::exception&) {
        // A dialog that could not be shown leaves nothing to undo.
    }
}

} // namespace velk::desinstaller
