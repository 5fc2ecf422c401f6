/*
 * Polls the session and reports its changes. Each round reads the state, reduces it to a key and
 * compares that with the key of the last report; a difference writes a journal line and sends the
 * event to the pages. A shell that draws no pages also gets a repeated reminder while nobody is
 * signed in. All memory between rounds is local to the coroutine.
 */
#include "service/veiller_session.hpp"

#include <chrono>

#include <fmt/format.h>

#include "etat/journal.hpp"
#include "noyau/appli.hpp"
#include "noyau/entree_valeurs.hpp"
#include "plateforme/coquille.hpp"
#include "socle/horloge_asio.hpp"

namespace velk::main {

namespace asio = boost::asio;
using namespace std::chrono_literals;

namespace {

constexpr auto PERIODE = 2s;
// Headless, nobody can sign in here: said at the first absence, then this often while it lasts.
constexpr auto RAPPEL_SANS_SESSION = std::chrono::hours(1);
constexpr std::string_view PAS_DE_SESSION =
    "pas de session : connecte-toi dans la fenêtre VELK (lance VELK avec un affichage)";

// Fractions are cut off, so 1.9 s gives 1, and a negative difference gives 0.
std::int64_t secondes_depuis_lancement() {
    const auto ecoule = socle::horloge::maintenant() - DEBUT();
    return std::max<std::int64_t>(0,
                                  std::chrono::duration_cast<std::chrono::seconds>(ecoule).count());
}

} // namespace

std::optional<std::string> cle_identite(const session::EtatSession& etat) {
    if (!etat.connecte) {
        return std::nullopt;
    }
    // Gives for instance "connecté|true" when the e-mail is unknown. A token renewed while still
    // valid leaves the key unchanged and so causes no report.
    return fmt::format("{}|{}", etat.courriel.value_or("connecté"), etat.jeton_valide);
}

asio::awaitable<void> veiller_session(app::Appli& appli) {
    // Empty also stands for "no session", so a start without one reports no change.
    std::optional<std::string> precedente;
    bool premiere_ligne = true;
    const bool sans_fenetre = !appli.coquille().dessine_les_pages();
    std::optional<socle::horloge::Instant> rappel;
    for (;;) {
        const auto etat = co_await session::etat_session(appli);
        if (sans_fenetre && !etat.connecte) {
            const auto maintenant = socle::horloge::maintenant();
            if (!rappel || maintenant - *rappel >= RAPPEL_SANS_SESSION) {
                rappel = maintenant;
                journal::noter(appli, PAS_DE_SESSION);
            }
        } else {
            // Forgetting the instant makes the next absence be reported at once instead of after
            // the rest of the hour.
            rappel.reset();
        }
        auto cle = cle_identite(etat);
        if (cle != precedente) {
            std::string ligne = cle ? "session ouverte" : "session absente";
            // The delay since launch goes on the first reported change only, which may come long
            // after the start.
            if (premiere_ligne) {
                premiere_ligne = false;
                ligne += fmt::format(" ({} s après le lancement)", secondes_depuis_lancement());
            }
            precedente = std::move(cle);
            journal::noter(appli, ligne);
            (void)appli.coquille().emettre(session::EVENEMENT_SESSION,
                                           session::ecrire_etat_session(etat));
        }
        co_await socle::horloge::dormir(PERIODE);
    }
}

} // namespace velk::main
