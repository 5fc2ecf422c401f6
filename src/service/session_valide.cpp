/*
 * Hands out a session whose token has enough time left, waiting for the page to renew it when it
 * has not. Every check after a wait reads the session again, because a renewed token shows up in
 * the window's cookies and not in the copy already held. Callers share only the instant of the
 * last reload, guarded by its mutex; each one polls on its own.
 */
#include "service/session_valide.hpp"

#include <chrono>
#include <string>

#include "etat/journal.hpp"
#include "interface/acces.hpp"
#include "noyau/appli.hpp"
#include "plateforme/coquille.hpp"
#include "socle/horloge_asio.hpp"

namespace velk::main {

namespace asio = boost::asio;
using namespace std::chrono_literals;

namespace {

constexpr std::int64_t SEUIL_RECHARGEMENT = 90;
constexpr auto ECART_RECHARGEMENTS = 60s;
// With the pause below, 40 × 500 ms makes 20 s of waiting, not counting the reads themselves.
constexpr int RELECTURES = 40;
constexpr auto PAUSE_RELECTURE = 500ms;
constexpr std::int64_t MARGE_FINALE = 30;

// Takes the right to reload now: no reload yet, or the last one more than a minute ago.
bool prendre_rechargement(app::Appli& appli) {
    auto& dernier = DERNIER_RECHARGEMENT(appli);
    const auto maintenant = socle::horloge::maintenant();
    // The test and the update share one lock, so two callers cannot both take the same right to
    // reload.
    std::lock_guard verrou(dernier.verrou);
    if (dernier.instant && maintenant - *dernier.instant <= ECART_RECHARGEMENTS) {
        return false;
    }
    dernier.instant = maintenant;
    return true;
}

} // namespace

DernierRechargement& DERNIER_RECHARGEMENT(app::Appli& appli) {
    return appli.etat<DernierRechargement>();
}

asio::awaitable<std::optional<session::Session>> session_valide(app::Appli& appli,
                                                                std::int64_t secondes) {
    auto lue = co_await session::lire_session(appli);
    if (!lue) {
        co_return std::nullopt;
    }
    const auto restantes = session::secondes_restantes(lue->jeton);
    if (restantes > secondes) {
        co_return lue;
    }
    auto& coquille = appli.coquille();
    const std::string principale(acces::FENETRE_PRINCIPALE);
    // Checked again because the window may have closed while the cookies were being read.
    if (!coquille.fenetre_existe(principale)) {
        co_return std::nullopt;
    }
    // A reload under the user's eyes would throw away what they are doing in the page.
    const bool focus = coquille.a_le_focus(principale).value_or(false);
    // prendre_rechargement must stay last: it records the reload as done, and a focused window
    // must not use up the minute. An unknown focus counts as no focus.
    if (!focus && restantes <= SEUIL_RECHARGEMENT && prendre_rechargement(appli)) {
        journal::noter(appli, "jeton périmé : la page est rechargée pour le renouveler");
        (void)coquille.recharger(principale);
    }
    if (session::secondes_restantes(lue->jeton) > SEUIL_RECHARGEMENT) {
        co_return lue;
    }
    for (int i = 0; i < RELECTURES; ++i) {
        co_await socle::horloge::dormir(PAUSE_RELECTURE);
        auto relue = co_await session::lire_session(appli);
        if (relue && session::secondes_restantes(relue->jeton) > secondes) {
            co_return relue;
        }
    }
    // The last read settles for less than was asked: for a request of 300 s, a token with 45 s
    // left is returned and one with 20 s is not.
    auto derniere = co_await session::lire_session(appli);
    if (derniere && session::secondes_restantes(derniere->jeton) > MARGE_FINALE) {
        co_return derniere;
    }
    co_return std::nullopt;
}

} // namespace velk::main
