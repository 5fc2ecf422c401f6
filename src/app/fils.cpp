#include "app/fils.hpp"

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>

#include <fmt/format.h>

#include "etat/journal.hpp"
#include "noyau/appli.hpp"
#include "socle/horloge_asio.hpp"

namespace velk::main {

namespace {

using namespace std::chrono_literals;

constexpr auto PAUSE_ACCESSIBILITE = 60s;
constexpr std::uint8_t ACCESSIBILITE_NOTEE = 2;

struct EtatAccessibilite {
    std::atomic<std::uint8_t> valeur{0};
};

// Worked out once per application, on the first round.
struct EmpreinteSignature {
    std::string texte = empreinte_signature();
};

} // namespace

std::atomic<std::uint8_t>& ETAT_ACCESSIBILITE(app::Appli& appli) {
    return appli.etat<EtatAccessibilite>().valeur;
}

std::string empreinte_signature() {
    // The hash comes from the other platform's code-signing tool, which does not exist here: the
    // line always says "?", as it would where that tool cannot run.
    return "?";
}

void tour_accessibilite(app::Appli& appli) {
    const std::string& empreinte = appli.etat<EmpreinteSignature>().texte;
    if (ETAT_ACCESSIBILITE(appli).exchange(ACCESSIBILITE_NOTEE) != ACCESSIBILITE_NOTEE) {
        journal::noter(appli, fmt::format("accessibilité : accordée (VELK {}, cdhash {})",
                                          appli.reglages().version, empreinte));
    }
}

boost::asio::awaitable<void> fil_accessibilite(app::Appli& appli) {
    for (;;) {
        tour_accessibilite(appli);
        co_await socle::horloge::dormir(PAUSE_ACCESSIBILITE);
    }
}

} // namespace velk::main
