/*
 * Polls for a running Live and, once its script answers over loopback UDP, hands the socket to a
 * listening session. The session runs inside the round, on the probe's own thread, so no other
 * probe starts while one is listening. Each round asks for its own socket; what passes from one
 * round to the next is a single flag, which keeps the line about a silent script from being
 * journaled every 3 s.
 */
#include "live/ableton.hpp"

#include <algorithm>
#include <array>

#include "etat/journal.hpp"
#include "etat/texte.hpp"
#include "noyau/dormir.hpp"
#include "plateforme/processus.hpp"
#include "plateforme/udp.hpp"
#include "socle/nom_fil.hpp"

namespace velk::ableton {

namespace {

using namespace std::chrono_literals;

constexpr auto PAUSE_GUET = 3s;
constexpr auto DELAI_SONDE = 500ms;
constexpr std::size_t TAMPON_SONDE = 2'048;
// At 500 ms a read, a round waits about 2 s at most for the answer.
constexpr int LECTURES_SONDE = 4;
constexpr std::string_view ADRESSE_LOCALE = "127.0.0.1";

// Up to four reads for the answer to "/live/test"; anything else is a miss.
bool live_repond(plateforme::SocketUdp& socket) {
    std::array<std::uint8_t, TAMPON_SONDE> tampon{};
    for (int i = 0; i < LECTURES_SONDE; ++i) {
        const auto n = socket.recevoir(tampon, DELAI_SONDE);
        // A read that gives nothing still uses up one of the four tries, which keeps the loop
        // bounded.
        if (!n) {
            continue;
        }
        // Only the bytes just received are decoded: the buffer may still hold the end of a longer,
        // earlier datagram.
        const auto message = osc_decoder(std::span(tampon.data(), *n));
        if (message && message->adresse == "/live/test") {
            return true;
        }
    }
    return false;
}

} // namespace

bool live_dans(const std::vector<std::string>& noms) {
    return std::any_of(noms.begin(), noms.end(),
                       [](const std::string& nom) { return texte::rogner(nom) == "Live"; });
}

void tour_de_guet(app::Appli& appli, const OptionsGuet& options, bool& sans_script_note,
                  const std::stop_token& arret) {
    const auto noms = plateforme::noms_de_processus();
    // An unreadable process list counts as Live being closed. Clearing the flag lets the next
    // stretch of Live running journal its own silence once.
    if (!noms || !live_dans(*noms)) {
        sans_script_note = false;
        return;
    }
    const std::shared_ptr<plateforme::SocketUdp> socket =
        options.creer_socket ? options.creer_socket() : plateforme::creer_socket_udp();
    // Only AbletonOSC's own socket may speak to the session: the connect makes the system drop
    // datagrams from any other sender. A socket that cannot be set up leaves the round.
    if (!socket || !socket->lier(ADRESSE_LOCALE, options.port_programme) ||
        !socket->connecter(ADRESSE_LOCALE, options.port_live)) {
        return;
    }
    envoyer_osc(*socket, "/live/test");
    if (live_repond(*socket)) {
        journal::noter(appli, "ableton : Live écouté (lecture seule)");
        session(appli, *socket, options.suite, arret);
        // A session also returns when the stop is asked for, and Live has not gone silent then.
        if (!arret.stop_requested()) {
            journal::noter(appli, "ableton : Live s'est tu");
        }
        sans_script_note = false;
        return;
    }
    if (!sans_script_note) {
        journal::noter(appli, "ableton : Live ouvert, AbletonOSC ne répond pas (à choisir dans "
                              "Préférences de Live, Link, Tempo et MIDI)");
    }
    sans_script_note = true;
}

void guetter_live(app::Appli& appli, std::stop_token arret, OptionsGuet options) {
    socle::nommer_fil("velk-live");
    bool sans_script_note = false;
    // The pause comes first, so the first round, like the one after a session, starts 3 s later.
    while (main::dormir_sauf_arret(arret, PAUSE_GUET)) {
        tour_de_guet(appli, options, sans_script_note, arret);
    }
}

} // namespace velk::ableton
