// The poll of the unread notifications and the notifications task that runs the poll and the
// realtime listener.

#include <cstdio>
#include <ctime>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "alertes/alertes.hpp"
#include "etat/journal.hpp"
#include "etat/json.hpp"
#include "interface/acces.hpp"
#include "miroir/miroir.hpp"
#include "noyau/appli.hpp"
#include "noyau/client_http.hpp"
#include "plateforme/coquille.hpp"
#include "service/config.hpp"
#include "service/reseau.hpp"
#include "service/session.hpp"
#include "service/session_valide.hpp"
#include "socle/horloge_asio.hpp"

namespace velk::alertes {

namespace asio = boost::asio;
using namespace std::chrono_literals;

namespace {

constexpr std::string_view REPERE_PAR_DEFAUT = "1970-01-01T00:00:00Z";
constexpr auto ATTENTE_SANS_SESSION = 5s;
constexpr auto ATTENTE_REPLI = 600s;
constexpr std::int64_t MARGE_RELEVE = 30;

bool principale_a_le_focus(app::Appli& appli) {
    if (!appli.a_une_coquille()) {
        return false;
    }
    const auto focus = appli.coquille().a_le_focus(acces::FENETRE_PRINCIPALE);
    return focus && *focus;
}

} // namespace

std::string repere_rfc3339(std::chrono::system_clock::time_point instant) {
    using namespace std::chrono;
    const auto ns = duration_cast<nanoseconds>(instant.time_since_epoch()).count();
    auto secondes = ns / 1'000'000'000;
    auto fraction = ns % 1'000'000'000;
    if (fraction < 0) {
        fraction += 1'000'000'000;
        --secondes;
    }
    const std::time_t t = static_cast<std::time_t>(secondes);
    std::tm tm{};
    if (gmtime_r(&t, &tm) == nullptr || tm.tm_year + 1900 < 0 || tm.tm_year + 1900 > 9999) {
        return std::string(REPERE_PAR_DEFAUT);
    }
    auto texte = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", tm.tm_year + 1900,
                             tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
    if (fraction != 0) {
        auto chiffres = fmt::format("{:09}", fraction);
        while (chiffres.back() == '0') {
            chiffres.pop_back();
        }
        texte += "." + chiffres;
    }
    return texte + "Z";
}

asio::awaitable<Resultat<void>> relever(app::Appli& appli, bool bavard) {
    auto session = co_await main::session_valide(appli, MARGE_RELEVE);
    if (!session || !session::reference_valide(session->reference)) {
        co_return Resultat<void>{};
    }
    auto cle = co_await config::obtenir_cle(appli, session->reference);
    if (!cle) {
        co_return Echec(std::move(cle.error()));
    }
    auto& etat = appli.etat<Alertes>();
    std::string borne;
    {
        std::unique_lock verrou(etat.verrou_dernier_vu);
        if (!etat.dernier_vu) {
            etat.dernier_vu = repere_rfc3339(socle::horloge::mur());
            verrou.unlock();
            ecrire_etat(appli);
            journal::noter(appli, "premier lancement : le repère est posé à maintenant");
            co_return Resultat<void>{};
        }
        borne = *etat.dernier_vu;
    }

    const miroir::Paires paires = {
        {"select", "id,type,title,body,link,created_at"},
        {"read_at", "is.null"},
        {"created_at", "gt." + borne},
        {"order", "created_at.asc"},
        {"limit", "50"},
    };
    socle::http::Requete requete;
    requete.methode = "GET";
    requete.adresse = miroir::avec_requete(
        config::adresse_rest(appli, session->reference) + "/notifications", paires);
    requete.entetes.ajouter("apikey", *cle);
    requete.entetes.ajouter("Authorization", "Bearer " + session->jeton);
    auto client = main::client_http();
    const auto issue = co_await client.envoyer(std::move(requete));
    reseau::constater(appli, issue);
    if (!issue) {
        co_return Echec(reseau::noter(appli, issue.error()));
    }
    if (!issue->reussie()) {
        co_return Echec(fmt::format("Le site a répondu {}", miroir::statut_lisible(issue->statut)));
    }
    nlohmann::json corps;
    try {
        corps = nlohmann::json::parse(issue->corps);
    } catch (const nlohmann::json::exception& e) {
        co_return Echec(fmt::format("réponse illisible : {}", e.what()));
    }
    if (!corps.is_array()) {
        co_return Echec(
            fmt::format("réponse illisible : {}", json::type_invalide(corps, "a sequence")));
    }
    std::vector<Notification> lues;
    for (const auto& ligne : corps) {
        if (auto n = lire_notification(ligne)) {
            lues.push_back(std::move(*n));
        }
    }
    if (!lues.empty() || bavard) {
        journal::noter(appli,
                       fmt::format("rattrapage depuis {} : {} nouvelle(s)", borne, lues.size()));
    }
    annoncer(appli, std::move(lues));
    co_return Resultat<void>{};
}

std::optional<std::chrono::seconds> attente_apres_ecoute(std::uint32_t echecs) {
    if (echecs > 2) {
        return std::nullopt;
    }
    return std::chrono::seconds(3 * std::max<std::uint32_t>(echecs, 1));
}

std::uint32_t echecs_apres(std::uint32_t echecs, bool ouvert) {
    return ouvert ? 1 : echecs + 1;
}

asio::awaitable<void> veiller(app::Appli& appli) {
    std::uint32_t echecs = 0;
    for (;;) {
        const auto session = co_await session::lire_session(appli);
        if (!session) {
            co_await socle::horloge::dormir(ATTENTE_SANS_SESSION);
            continue;
        }
        if (!reseau::en_ligne(appli)) {
            co_await socle::horloge::dormir(ATTENTE_SANS_SESSION);
            continue;
        }
        if (auto r = co_await relever(appli, true); !r) {
            journal::noter(appli, fmt::format("rattrapage impossible : {}", r.error()));
        }
        bool ouvert = false;
        const auto fin = co_await ecouter_temps_reel(appli, ouvert);
        echecs = echecs_apres(echecs, ouvert);
        journal::noter(appli, fmt::format("écoute interrompue ({}) : {}", echecs, fin));
        if (const auto attente = attente_apres_ecoute(echecs)) {
            co_await socle::horloge::dormir(*attente);
            continue;
        }
        journal::noter(appli, "écoute en repli : une vérification toutes les dix minutes");
        co_await socle::horloge::dormir(ATTENTE_REPLI);
        if (!principale_a_le_focus(appli)) {
            if (auto r = co_await relever(appli, false); !r) {
                journal::noter(appli, fmt::format("repli : {}", r.error()));
            }
        }
    }
}

} // namespace velk::alertes
