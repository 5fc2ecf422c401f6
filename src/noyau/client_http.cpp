/*
 * Builds the program's HTTP client from its settings and gives out copies of a single shared one:
 * `client_http` asks CLIENT_HTTP, which calls `creer_client_http` on first demand.
 */
#include "noyau/client_http.hpp"

#include <fmt/format.h>

#include "noyau/appli.hpp"
#include "socle/faute.hpp"

namespace velk::main {

Resultat<socle::http::Client> creer_client_http() {
    const auto reglages = app::Reglages::depuis_construction();
    socle::http::OptionsClient options;
    options.agent = "VELKDesktop/" + reglages.version;
    if (!reglages.autorite_supplementaire.empty()) {
        options.autorite_supplementaire = std::filesystem::path(reglages.autorite_supplementaire);
    }
    return socle::http::Client::creer(std::move(options));
}

Resultat<socle::http::Client> ClientPartage::obtenir() {
    // Held during the build as well, so callers that arrive together wait for the one client
    // instead of each building theirs.
    std::lock_guard v(verrou_);
    if (client_ == nullptr) {
        auto client = fabrique_();
        if (!client) {
            return Echec(fmt::format("client HTTP : {}", client.error()));
        }
        client_ = new socle::http::Client(std::move(*client));
    }
    return *client_;
}

socle::http::Client client_http(std::source_location lieu) {
    auto client = CLIENT_HTTP.obtenir();
    if (!client) {
        throw socle::Faute(client.error(), lieu);
    }
    // Moves out this call's own copy; the shared client stays in place.
    return std::move(*client);
}

} // namespace velk::main
