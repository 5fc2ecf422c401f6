// The poll of the unread notifications and the notifications task that runs the poll and the
// realtime listener.

#include <cstdio>
#include <mutex>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "alertes/alertes.hpp"
#include "etat/journal.hpp"
#include "etat/json.hpp"
#include "interface/acces.hpp"
#include "miroir/rest.hpp"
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

// A failure the task meets again and again (a service that refuses every join, a poll that
// keeps failing): its line is written when its reason changes, and reaches the error report at
// most once an hour, so that it neither floods the journal nor pushes the other failures out of
// the queue.
constexpr auto INTERVALLE_FILE = std::chrono::hours(1);

struct Rapport {
    std::optional<std::string> derniere;
    std::optional<socle::horloge::Instant> file_le;

    void noter(app::Appli& appli, const std::string& raison, const std::string& ligne) {
        if (derniere == raison) {
            return;
        }
        derniere = raison;
        const auto maintenant = socle::horloge::maintenant();
        const bool erreur = journal::est_erreur(ligne);
        if (erreur && file_le && maintenant - *file_le < INTERVALLE_FILE) {
            journal::noter_hors_file(appli, ligne);
            return;
        }
        if (erreur) {
            file_le = maintenant;
        }
        journal::noter(appli, ligne);
    }
};

bool principale_a_le_focus(app::Appli& appli) {
    if (!appli.a_une_coquille()) {
        return false;
    }
    const auto focus = appli.coquille().a_le_focus(acces::FENETRE_PRINCIPALE);
    return focus && *focus;
}

} // namespace

namespace {

// One GET of the user's notifications with these query pairs; the array of rows, or the text
// of the failure.
asio::awaitable<Resultat<nlohmann::json>> lire_notifications(app::Appli& appli,
                                                             const session::Session& session,
                                                             const std::string& cle,
                                                             const miroir::Paires& paires) {
    socle::http::Requete requete;
    requete.methode = "GET";
    requete.adresse = miroir::avec_requete(
        config::adresse_rest(appli, session.reference) + "/notifications", paires);
    requete.entetes.ajouter("apikey", cle);
    requete.entetes.ajouter("Authorization", "Bearer " + session.jeton);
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
    co_return corps;
}

} // namespace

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
    std::optional<std::string> borne;
    {
        std::lock_guard verrou(etat.verrou_dernier_vu);
        borne = etat.dernier_vu;
    }
    if (!borne) {
        // The first marker is the service's own time of its newest notification (the
        // computer's clock may be hours off): what exists now is never shown, what comes
        // after always is.
        const miroir::Paires paires = {
            {"select", "created_at"}, {"order", "created_at.desc"}, {"limit", "1"}};
        auto dernieres = co_await lire_notifications(appli, *session, *cle, paires);
        if (!dernieres) {
            co_return Echec(std::move(dernieres.error()));
        }
        std::string repere(REPERE_PAR_DEFAUT);
        if (!dernieres->empty() && (*dernieres)[0].is_object()) {
            if (const auto quand = (*dernieres)[0].find("created_at");
                quand != (*dernieres)[0].end() && quand->is_string()) {
                repere = quand->get<std::string>();
            }
        }
        {
            std::lock_guard verrou(etat.verrou_dernier_vu);
            if (etat.dernier_vu) {
                co_return Resultat<void>{}; // placed meanwhile by another poll
            }
            etat.dernier_vu = std::move(repere);
        }
        ecrire_etat(appli);
        journal::noter(appli, "premier lancement : le repère est posé à maintenant");
        co_return Resultat<void>{};
    }

    const miroir::Paires paires = {
        {"select", "id,type,title,body,link,created_at"},
        {"read_at", "is.null"},
        {"created_at", "gt." + *borne},
        {"order", "created_at.asc"},
        {"limit", "50"},
    };
    auto corps = co_await lire_notifications(appli, *session, *cle, paires);
    if (!corps) {
        co_return Echec(std::move(corps.error()));
    }
    std::vector<Notification> lues;
    for (const auto& ligne : *corps) {
        if (auto n = lire_notification(ligne)) {
            lues.push_back(std::move(*n));
        }
    }
    if (!lues.empty() || bavard) {
        journal::noter(appli,
                       fmt::format("rattrapage depuis {} : {} nouvelle(s)", *borne, lues.size()));
    }
    // The marker moves only here, over rows the service gave in its own order and that are
    // now announced: a notification pushed while an earlier one was still unseen (written in
    // the gap before a join, or committed late) leaves it within the next poll's reach. A row
    // that can never be announced (no title) is passed over too, lest fifty of them stop the
    // polls for good.
    std::vector<std::string> moments;
    for (const auto& ligne : *corps) {
        if (ligne.is_object()) {
            if (const auto quand = ligne.find("created_at");
                quand != ligne.end() && quand->is_string()) {
                moments.push_back(quand->get<std::string>());
            }
        }
    }
    co_await annoncer(appli, std::move(lues));
    if (avancer_repere(appli, moments)) {
        ecrire_etat(appli);
    }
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
    Rapport ecoute;
    Rapport releves;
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
        // In fallback the catch-up poll says nothing when it finds nothing.
        const bool en_repli = !attente_apres_ecoute(echecs);
        if (auto r = co_await relever(appli, !en_repli); !r) {
            const auto ligne = fmt::format("rattrapage impossible : {}", r.error());
            releves.noter(appli, r.error(), ligne);
        } else {
            releves.derniere.reset();
        }
        bool ouvert = false;
        const auto fin = co_await ecouter_temps_reel(appli, ouvert);
        echecs = echecs_apres(echecs, ouvert);
        if (ouvert) {
            ecoute.derniere.reset(); // an end after a real opening is always said
        }
        ecoute.noter(appli, fin, fmt::format("écoute interrompue ({}) : {}", echecs, fin));
        if (const auto attente = attente_apres_ecoute(echecs)) {
            co_await socle::horloge::dormir(*attente);
            continue;
        }
        if (!en_repli) {
            journal::noter(appli, "écoute en repli : une vérification toutes les dix minutes");
        }
        co_await socle::horloge::dormir(ATTENTE_REPLI);
        if (!principale_a_le_focus(appli)) {
            if (auto r = co_await relever(appli, false); !r) {
                const auto ligne = fmt::format("repli : {}", r.error());
                releves.noter(appli, r.error(), ligne);
            }
        }
    }
}

} // namespace velk::alertes
