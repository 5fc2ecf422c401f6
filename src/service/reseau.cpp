/*
 * Reduces the outcomes of requests to one shared fact, the start of the current cut, kept under a
 * lock in `Reseau`. `constater` classifies an outcome and calls `perdu` or `retrouve`, which act
 * only when the state really changes and then write to the journal and tell the pages. While a cut
 * lasts, `sonder` feeds its own probes through the same path, so the first answer ends the cut.
 * `retrouve` then starts a session check on the shell's run time.
 */
#include "service/reseau.hpp"

#include <chrono>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "etat/journal.hpp"
#include "interface/acces.hpp"
#include "noyau/appli.hpp"
#include "noyau/client_http.hpp"
#include "plateforme/coquille.hpp"
#include "service/session.hpp"
#include "service/session_valide.hpp"
#include "socle/horloge_asio.hpp"
#include "socle/runtime.hpp"

namespace velk::reseau {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using socle::http::ErreurHttp;

namespace {

constexpr auto PERIODE_SONDE = 15s;
constexpr auto LIMITE_SONDE = 8s;
constexpr std::uint64_t COUPURE_LONGUE = 60;

std::uint64_t secondes_depuis(socle::horloge::Instant debut) {
    const auto ecoule = socle::horloge::maintenant() - debut;
    // A negative span is held at zero, since the unsigned conversion would turn it into a huge
    // length.
    return ecoule.count() < 0
               ? 0
               : static_cast<std::uint64_t>(
                     std::chrono::duration_cast<std::chrono::seconds>(ecoule).count());
}

// The check after a cut as `retrouve` starts it: counted until it ends, however it ends.
asio::awaitable<void> verifier_apres_coupure(app::Appli& appli, std::uint64_t secondes) {
    // The destructor lowers the count even when the check throws. The matching increment is in
    // `retrouve`, before the launch, so a check that is waiting to start is counted too.
    struct Fin {
        std::atomic<int>& compte;
        ~Fin() { --compte; }
    } fin{appli.etat<Reseau>().verifications};
    co_await apres_coupure(appli, secondes);
}

} // namespace

Constat classer(const socle::http::ResultatHttp& issue) {
    if (issue) {
        return Constat::joint;
    }
    switch (issue.error().genre) {
    case ErreurHttp::Genre::non_joint:
    case ErreurHttp::Genre::delai:
    case ErreurHttp::Genre::tls: // the connection could not be established
        return Constat::coupe;
    case ErreurHttp::Genre::coupure:
        // A body cut once the status and headers came: the service had answered.
        return issue.error().entetes_recues ? Constat::joint : Constat::coupe;
    case ErreurHttp::Genre::annule:
        return Constat::aucun;
    case ErreurHttp::Genre::fichier:
    case ErreurHttp::Genre::autre:
        return Constat::joint;
    }
    return Constat::joint;
}

void constater(app::Appli& appli, const socle::http::ResultatHttp& issue) {
    switch (classer(issue)) {
    case Constat::coupe:
        perdu(appli);
        break;
    case Constat::joint:
        retrouve(appli);
        break;
    case Constat::aucun:
        break;
    }
}

void perdu(app::Appli& appli) {
    auto& r = appli.etat<Reseau>();
    {
        std::lock_guard verrou(r.verrou);
        // Later failures of the same cut stop here, so its length runs from the first one.
        if (r.coupe_depuis) {
            return;
        }
        r.coupe_depuis = socle::horloge::maintenant();
    }
    // The lock is already released: it is not recursive, and code reached from here may ask for
    // `en_ligne` or `etat`.
    journal::noter(appli, "réseau perdu : la file attend, rien n'est abandonné");
    (void)annoncer(appli, EtatReseau{false, 0});
}

void retrouve(app::Appli& appli) {
    auto& r = appli.etat<Reseau>();
    std::optional<socle::horloge::Instant> debut;
    {
        std::lock_guard verrou(r.verrou);
        // Reads and clears the start in one locked step. When several requests succeed at once,
        // only one of them gets the start and announces the return.
        debut.swap(r.coupe_depuis);
    }
    if (!debut) {
        return;
    }
    const auto duree = secondes_depuis(*debut);
    journal::noter(appli, fmt::format("réseau revenu après {}", duree_coupure(duree)));
    (void)annoncer(appli, EtatReseau{true, std::nullopt});
    ++r.verifications;
    auto runtime = appli.runtime_coquille();
    if (!runtime) {
        // No check will run to lower the count, so the increment is undone here.
        --r.verifications;
        return;
    }
    runtime->get().lancer(verifier_apres_coupure(appli, duree));
}

bool en_ligne(app::Appli& appli) {
    auto& r = appli.etat<Reseau>();
    std::lock_guard verrou(r.verrou);
    return !r.coupe_depuis.has_value();
}

EtatReseau etat(app::Appli& appli) {
    auto& r = appli.etat<Reseau>();
    std::optional<socle::horloge::Instant> debut;
    {
        std::lock_guard verrou(r.verrou);
        debut = r.coupe_depuis;
    }
    if (!debut) {
        return {};
    }
    return {false, secondes_depuis(*debut)};
}

std::string ecrire_etat(const EtatReseau& e) {
    nlohmann::ordered_json j;
    j["en_ligne"] = e.en_ligne;
    // Null while online: {"en_ligne":true,"coupe_depuis":null}.
    j["coupe_depuis"] = e.coupe_depuis ? nlohmann::ordered_json(*e.coupe_depuis) : nullptr;
    return j.dump();
}

Resultat<void> annoncer(app::Appli& appli, const EtatReseau& e) {
    return appli.coquille().emettre(EVENEMENT_RESEAU, ecrire_etat(e));
}

std::string noter(app::Appli& appli, const ErreurHttp& erreur) {
    const std::string_view texte =
        erreur.message.empty() ? socle::http::nom_genre(erreur.genre) : erreur.message;
    journal::noter(appli, fmt::format("réseau : {}", texte));
    return "Le site n'a pas répondu.";
}

// Rounds to the nearest unit, with limits that keep minutes and hours at two or more: 90 gives "90
// secondes", 91 gives "2 minutes", 5400 gives "90 minutes" and 5401 gives "2 heures".
std::string duree_coupure(std::uint64_t secondes) {
    if (secondes <= 90) {
        return fmt::format("{} secondes", secondes);
    }
    if (secondes <= 5'400) {
        return fmt::format("{} minutes", (secondes + 30) / 60);
    }
    return fmt::format("{} heures", (secondes + 1'800) / 3'600);
}

asio::awaitable<void> sonder(app::Appli& appli) {
    for (;;) {
        // The wait restarts only after the previous probe has ended, so two probes never overlap.
        co_await socle::horloge::dormir(PERIODE_SONDE);
        if (en_ligne(appli)) {
            continue;
        }
        // A client that cannot be built now may be built at the next round.
        auto client = main::CLIENT_HTTP.obtenir();
        if (!client) {
            continue;
        }
        socle::http::Requete requete;
        requete.adresse = appli.reglages().adresse_site + "/api/sante";
        requete.limite = std::chrono::duration_cast<std::chrono::milliseconds>(LIMITE_SONDE);
        constater(appli, co_await client->envoyer(std::move(requete)));
    }
}

asio::awaitable<void> apres_coupure(app::Appli& appli, std::uint64_t secondes) {
    const auto avant = co_await session::lire_session(appli);
    // Must be read before `session_valide`, which may renew the session and hide whether the old
    // one had outlasted the cut. A missing session counts as not valid.
    const bool valable_avant = avant && session::secondes_restantes(avant->jeton) > 30;
    const auto apres = co_await main::session_valide(appli, 30);
    if (!apres) {
        journal::noter(
            appli, "réseau revenu mais session à renouveler : rien n'est perdu, la file attend");
    } else if (valable_avant) {
        journal::noter(appli, "session encore valable après la coupure");
    } else {
        journal::noter(appli, "session renouvelée après la coupure");
    }
    auto& coquille = appli.coquille();
    // Read after the check and sent whatever its result, so the pages also learn of a session that
    // could not be renewed.
    const auto etat_session = co_await session::etat_session(appli);
    (void)coquille.emettre(session::EVENEMENT_SESSION, session::ecrire_etat_session(etat_session));

    // After a long cut the page in the background may hold stale data; a reload under the
    // user's eyes would lose what they are doing.
    const std::string principale(acces::FENETRE_PRINCIPALE);
    // An unreadable focus counts as being in the background. A cut of 59 seconds does not reload
    // the page, one of 60 can.
    if (coquille.fenetre_existe(principale) && valable_avant && secondes >= COUPURE_LONGUE &&
        !coquille.a_le_focus(principale).value_or(false)) {
        (void)coquille.recharger(principale);
    }
}

} // namespace velk::reseau
