// The upload worker: takes one waiting entry at a time, checks what the upload needs, sends the
// file in one request or in chunks, has it attached to its project and records the outcome.

#include <algorithm>
#include <chrono>
#include <system_error>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "envois/depot.hpp"
#include "envois/envois.hpp"
#include "envois/envois_interne.hpp"
#include "envois/envois_morceaux.hpp"
#include "envois/envois_reponses.hpp"
#include "envois/envois_travailleur.hpp"
#include "envois/etat_montee.hpp"
#include "etat/journal.hpp"
#include "etat/json.hpp"
#include "miroir/rest.hpp"
#include "noyau/appli.hpp"
#include "noyau/client_http.hpp"
#include "service/config.hpp"
#include "service/reseau.hpp"
#include "service/session.hpp"
#include "service/session_valide.hpp"
#include "socle/horloge_asio.hpp"
#include "socle/runtime.hpp"
#include "socle/systeme.hpp"

namespace velk::envois {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using nlohmann::json;

namespace {

constexpr std::uint32_t ESSAIS_MAX = 3;
constexpr std::uint32_t ATTENTES_STOCKAGE_MAX = 30;
constexpr std::int64_t SECONDES_SESSION = 30;

template <class T> IssueEnvoi<T> echec(EchecEnvoi e) {
    return std::unexpected(std::move(e));
}

// The database's answer to "may this project take that many bytes more?". It lets the upload
// go on unless it plainly says no: the deposit route enforces the quota anyway.
asio::awaitable<IssueEnvoi<void>> verifier_quota(app::Appli& appli, Tache tache,
                                                 session::Session session, std::string cle,
                                                 std::uint64_t taille) {
    socle::http::Requete requete;
    requete.methode = "POST";
    requete.adresse = config::adresse_rest(appli, session.reference) + "/rpc/depot_autorise";
    requete.entetes.ajouter("apikey", cle);
    requete.entetes.ajouter("Authorization", "Bearer " + session.jeton);
    requete.entetes.ajouter("Content-Type", "application/json");
    requete.corps = json{{"p_projet", tache.projet}, {"p_octets", taille}}.dump(
        -1, ' ', false, json::error_handler_t::replace);
    const auto issue = co_await main::client_http().envoyer(std::move(requete));
    reseau::constater(appli, issue);
    if (!issue) {
        co_return echec<void>(interne::sans_reponse(appli, issue.error()));
    }
    const json reponse = json::parse(issue->corps, nullptr, false);
    if (reponse.is_discarded()) {
        co_return echec<void>(EchecEnvoi::a_reprendre(
            "VELK n'a pas pu joindre la base. Reconnecte-toi dans la fenêtre, puis réessaie."));
    }
    if (reponse.is_object()) {
        const auto ok = reponse.find("ok");
        if (ok != reponse.end() && ok->is_boolean() && !ok->get<bool>()) {
            co_return echec<void>(EchecEnvoi::abandon("L'espace de stockage du projet est plein."));
        }
    }
    co_return IssueEnvoi<void>();
}

// The file as the cycle measured it: what is sent and announced, and what a change is judged
// against once the reply has come.
struct Mesure {
    std::uint64_t taille = 0;
    std::uint64_t modifie = 0; // whole Unix seconds, 0 before 1970 (the chunk road's unit)
    std::int64_t secondes = 0; // the modification to the nanosecond, what a change is judged by
    std::uint32_t nanos = 0;
};

std::optional<Mesure> mesurer(const std::string& chemin) {
    const auto fiche = plateforme::examiner_texte(chemin);
    if (!fiche) {
        return std::nullopt;
    }
    Mesure m;
    m.taille = fiche->taille;
    m.modifie = fiche->modifie < 0 ? 0 : static_cast<std::uint64_t>(fiche->modifie);
    m.secondes = fiche->modifie;
    m.nanos = fiche->nanos;
    return m;
}

bool meme_fichier(const Mesure& a, const Mesure& b) {
    return a.taille == b.taille && a.secondes == b.secondes && a.nanos == b.nanos;
}

// A file written, grown or cut while it went out: what the service holds is not the file.
EchecEnvoi fichier_change(app::Appli& appli, const Tache& tache) {
    const auto texte = fmt::format("« {} » a changé : l'envoi repart de zéro", tache.nom);
    journal::noter(appli, texte);
    return EchecEnvoi::a_reprendre(texte + ".");
}

// Progress of the body, from the HTTP client's thread to a task of the worker. The client's
// callback only counts and, each time another 524,288 bytes went out, hands the total over;
// the task moves the entry and tells the pages (a lock on the queue and a copy of it), so that
// a long queue never holds up the transfers of the whole program.
using CanalProgression =
    asio::experimental::concurrent_channel<void(boost::system::error_code, std::uint64_t)>;
// More than the reports of the largest single request (25,165,823 / 524,288 < 48).
constexpr std::size_t AVANCE_MAX = 64;

struct Suivi {
    explicit Suivi(std::shared_ptr<CanalProgression> c) : canal(std::move(c)) {}
    std::mutex verrou;
    bool fini = false;
    std::uint64_t vus = 0;      // body bytes read so far
    std::uint64_t transmis = 0; // the total last handed over
    std::shared_ptr<CanalProgression> canal;
};

// The request, then the end marker: every total handed over before it has been queued, and
// none comes after it.
asio::awaitable<socle::http::ResultatHttp> envoyer_et_clore(socle::http::Requete requete,
                                                            std::shared_ptr<Suivi> suivi) {
    auto issue = co_await main::client_http().envoyer(std::move(requete));
    {
        std::lock_guard verrou(suivi->verrou);
        suivi->fini = true;
    }
    co_await suivi->canal->async_send(asio::error::eof, 0, asio::use_awaitable);
    co_return issue;
}

// Tells the pages of each total handed over, in order, until the end marker.
asio::awaitable<void> annoncer_progression(app::Appli& appli, std::string id,
                                           std::shared_ptr<CanalProgression> canal) {
    auto flux = flux_avec_progression(appli, std::move(id),
                                      std::make_shared<std::atomic<std::uint64_t>>(0));
    std::uint64_t deja = 0;
    for (;;) {
        const auto [erreur, total] =
            co_await canal->async_receive(asio::as_tuple(asio::use_awaitable));
        if (erreur) {
            co_return;
        }
        const std::uint64_t nouveaux = total - deja;
        deja = total;
        co_await socle::bloquant([&] { flux.lus(nouveaux); });
    }
}

// One POST of the whole file, exactly `mesure.taille` bytes streamed from the file opened at
// step 9.
asio::awaitable<IssueEnvoi<std::string>>
envoi_simple(app::Appli& appli, Tache tache, session::Session session, Mesure mesure,
             std::shared_ptr<const socle::http::FichierOuvert> ouvert) {
    socle::http::Requete requete;
    requete.methode = "POST";
    // The project identifier comes from the pages: encoded, it can only name one path segment.
    requete.adresse = fmt::format("{}/api/depot/{}", appli.reglages().adresse_site,
                                  depot::encoder_pourcent(tache.projet));
    requete.entetes.ajouter("Cookie", session.cookies);
    requete.entetes.ajouter("Content-Type", type_mime(tache.chemin));
    requete.entetes.ajouter("x-nom-fichier", depot::encoder_pourcent(tache.nom));
    requete.corps = socle::http::TrancheFichier{tache.chemin, 0, mesure.taille, std::move(ouvert)};

    auto canal = std::make_shared<CanalProgression>(co_await asio::this_coro::executor, AVANCE_MAX);
    auto suivi = std::make_shared<Suivi>(canal);
    requete.progression = [suivi](const socle::http::Progression& p) {
        std::lock_guard verrou(suivi->verrou);
        if (suivi->fini || p.envoye <= suivi->vus) {
            return;
        }
        suivi->vus = p.envoye;
        // A full channel only delays the report to the next count.
        if (suivi->vus - suivi->transmis >= FluxAvecProgression::PAS_ANNONCE &&
            suivi->canal->try_send(boost::system::error_code(), suivi->vus)) {
            suivi->transmis = suivi->vus;
        }
    };
    using namespace asio::experimental::awaitable_operators;
    const auto issue = co_await (envoyer_et_clore(std::move(requete), suivi) &&
                                 annoncer_progression(appli, tache.id, canal));

    if (!issue && issue.error().genre == socle::http::ErreurHttp::Genre::fichier) {
        // The file ended before the size announced, or could not be read: a local failure,
        // not the network's. Sending less would have stored a cut file.
        const auto maintenant = mesurer(tache.chemin);
        if (maintenant && !meme_fichier(*maintenant, mesure)) {
            co_return echec<std::string>(fichier_change(appli, tache));
        }
        co_return echec<std::string>(EchecEnvoi::a_reprendre(
            noter_echec(appli, "Fichier plus court que prévu", issue.error().message)));
    }
    reseau::constater(appli, issue);
    if (!issue) {
        co_return echec<std::string>(interne::sans_reponse(appli, issue.error()));
    }
    if (const auto attente = depot::delai_503(issue->statut, interne::retry_after(*issue))) {
        co_return echec<std::string>(EchecEnvoi::attendre(*attente));
    }
    if (issue->reussie()) {
        json reponse;
        try {
            reponse = json::parse(issue->corps);
        } catch (const json::exception& e) {
            co_return echec<std::string>(
                EchecEnvoi::a_reprendre(reponse_illisible(appli, e.what())));
        }
        auto chemin = velk::json::texte(reponse, "chemin");
        if (!chemin) {
            co_return echec<std::string>(
                EchecEnvoi::a_reprendre("Le site n'a pas renvoyé de chemin."));
        }
        // Stored, but maybe not the file as it stands: one written in place during the send is
        // a mix, one still growing was cut. Such a copy is never attached. (One removed since
        // went out whole from its opening.)
        const auto maintenant = mesurer(tache.chemin);
        if (issue->octets_envoyes != mesure.taille ||
            (maintenant && !meme_fichier(*maintenant, mesure))) {
            co_return echec<std::string>(fichier_change(appli, tache));
        }
        co_return std::move(*chemin);
    }
    const auto statut = miroir::statut_lisible(issue->statut);
    const auto resume = depot::resume_reponse(issue->corps);
    switch (issue->statut) {
    case 401:
        co_return echec<std::string>(
            EchecEnvoi::a_reprendre("Session expirée, renouvelée, l'envoi reprend."));
    case 403:
        co_return echec<std::string>(
            EchecEnvoi::abandon("Projet interdit. Reconnecte-toi dans la fenêtre VELK."));
    case 409:
    case 413:
        co_return echec<std::string>(
            EchecEnvoi::abandon(fmt::format("Refusé par le site ({}). {}", statut, resume)));
    default:
        co_return echec<std::string>(
            EchecEnvoi::a_reprendre(fmt::format("Le site a répondu {}. {}", statut, resume)));
    }
}

// Steps 6 to 13 of a cycle: from the file's metadata to the attachment.
asio::awaitable<IssueEnvoi<void>> tenter(app::Appli& appli, Tache tache, session::Session session) {
    const auto mesure = mesurer(tache.chemin);
    if (!mesure) {
        co_return echec<void>(EchecEnvoi::abandon("Le fichier n'est plus à sa place."));
    }
    const auto taille = mesure->taille;

    auto cle = co_await config::obtenir_cle(appli, session.reference);
    if (!cle) {
        co_return echec<void>(EchecEnvoi::a_reprendre(std::move(cle.error())));
    }
    if (auto quota = co_await verifier_quota(appli, tache, session, *cle, taille); !quota) {
        co_return echec<void>(std::move(quota.error()));
    }
    // The single request sends from this very opening: a file that cannot be opened now is
    // never reported as a short one later.
    auto ouvert = socle::http::FichierOuvert::ouvrir(tache.chemin);
    if (!ouvert) {
        co_return echec<void>(EchecEnvoi::abandon(
            noter_echec(appli, "Lecture impossible", ouvert.error().message())));
    }
    journal::noter(appli, fmt::format("envoi de « {} » ({} octets) vers le projet {}", tache.nom,
                                      taille, tache.projet));
    IssueEnvoi<std::string> stockage;
    if (taille > TAILLE_ENVOI_SIMPLE_MAX) {
        ouvert->reset(); // each chunk opens the file anew
        stockage = co_await envoyer_en_morceaux(tache.chemin, taille, mesure->modifie, appli, tache,
                                                session);
    } else {
        stockage = co_await envoi_simple(appli, tache, session, *mesure, std::move(*ouvert));
    }
    if (!stockage) {
        co_return echec<void>(std::move(stockage.error()));
    }
    co_return co_await rattacher(appli, tache, session, *cle, std::move(*stockage), taille);
}

template <class F> bool modifier(app::Appli& appli, const std::string& id, F changer) {
    auto& file = appli.etat<File>();
    std::lock_guard verrou(file.verrou);
    auto it = std::find_if(file.taches.begin(), file.taches.end(),
                           [&](const Tache& t) { return t.id == id; });
    if (it == file.taches.end()) {
        return false;
    }
    changer(*it);
    return true;
}

std::optional<Tache> premiere_en_attente(app::Appli& appli) {
    auto& file = appli.etat<File>();
    std::lock_guard verrou(file.verrou);
    for (const auto& t : file.taches) {
        if (t.etat == EtatTache::attente) {
            return t;
        }
    }
    return std::nullopt;
}

} // namespace

asio::awaitable<void> cycle(app::Appli& appli, std::shared_ptr<EtatTravailleur> etat) {
    namespace horloge = socle::horloge;
    if (SUSPENDUS.load()) {
        co_await horloge::dormir(1s);
        co_return;
    }
    auto tache = premiere_en_attente(appli);
    if (!tache) {
        // An entry added meanwhile ends the pause early (a wake-up given between the look
        // above and this wait stays in the channel and ends it at once).
        (void)co_await appli.etat<File>().reveil.recevoir_avant(700ms);
        co_return;
    }
    if (!reseau::en_ligne(appli)) {
        co_await horloge::dormir(3s);
        co_return;
    }
    auto session = co_await main::session_valide(appli, SECONDES_SESSION);
    // The reference names the host that receives the token: only a plain DNS label will do.
    if (!session || !session::reference_valide(session->reference)) {
        co_await horloge::dormir(3s);
        co_return;
    }
    modifier(appli, tache->id, [](Tache& t) {
        t.etat = EtatTache::encours;
        t.envoye = 0;
        t.message.reset();
    });
    file_changee(appli);

    auto issue = co_await tenter(appli, *tache, std::move(*session));

    if (!issue && issue.error().genre == EchecEnvoi::Genre::attendre) {
        auto& attentes = etat->attentes_stockage[tache->id];
        if (attentes >= ATTENTES_STOCKAGE_MAX) {
            issue = std::unexpected(EchecEnvoi::a_reprendre(
                "Refusé par le site (503). Le stockage est occupé, nouvel essai dans 10 s."));
        } else {
            ++attentes;
        }
    }
    bool en_attente_apres = false;
    modifier(appli, tache->id, [&](Tache& t) {
        if (issue) {
            t.etat = EtatTache::fait;
            t.envoye = t.taille;
            t.message.reset();
            return;
        }
        const auto& e = issue.error();
        switch (e.genre) {
        case EchecEnvoi::Genre::a_reprendre:
            t.essais += 1;
            t.envoye = 0;
            t.message = e.message;
            t.etat = t.essais < ESSAIS_MAX ? EtatTache::attente : EtatTache::echec;
            en_attente_apres = t.etat == EtatTache::attente;
            break;
        case EchecEnvoi::Genre::abandon:
            t.etat = EtatTache::echec;
            t.essais = ESSAIS_MAX;
            t.message = e.message;
            break;
        case EchecEnvoi::Genre::attendre:
            t.etat = EtatTache::attente;
            t.envoye = 0;
            t.message = fmt::format("Le stockage est occupé, nouvel essai dans {} s.", e.secondes);
            break;
        }
    });
    file_changee(appli);

    if (!issue && issue.error().genre == EchecEnvoi::Genre::a_reprendre && en_attente_apres) {
        co_await horloge::dormir(5s);
    } else if (!issue && issue.error().genre == EchecEnvoi::Genre::attendre) {
        co_await horloge::dormir(std::chrono::seconds(issue.error().secondes));
    }

    std::optional<Tache> finie;
    {
        auto& file = appli.etat<File>();
        std::lock_guard verrou(file.verrou);
        for (const auto& t : file.taches) {
            if (t.id == tache->id) {
                if (t.etat == EtatTache::fait || t.etat == EtatTache::echec) {
                    finie = t;
                }
                break;
            }
        }
    }
    if (finie && appli.a_une_coquille()) {
        const json fin = {
            {"id", finie->id},
            {"nom", finie->nom},
            {"projet", finie->projet},
            {"projet_titre", finie->projet_titre},
            {"ok", finie->etat == EtatTache::fait},
            {"message", finie->message ? json(*finie->message) : json(nullptr)},
            {"fichier_id", finie->fichier_id ? json(*finie->fichier_id) : json(nullptr)},
        };
        (void)appli.coquille().emettre(EVENEMENT_FINI,
                                       fin.dump(-1, ' ', false, json::error_handler_t::replace));
    }

    if (issue) {
        // The report counts the folder of the file again, when a linked project holds it.
        etat_montee::recompter(tache->chemin, tache->projet);
        journal::noter(appli, fmt::format("« {} » déposé dans le projet", tache->nom));
        co_return;
    }
    const auto& e = issue.error();
    switch (e.genre) {
    case EchecEnvoi::Genre::a_reprendre:
        journal::noter(appli, fmt::format("« {} » à reprendre : {}", tache->nom, e.message));
        break;
    case EchecEnvoi::Genre::abandon:
        journal::noter(appli, fmt::format("« {} » abandonné : {}", tache->nom, e.message));
        break;
    case EchecEnvoi::Genre::attendre:
        journal::noter(appli, fmt::format("« {} » attend : stockage occupé, nouvel essai dans {} s",
                                          tache->nom, e.secondes));
        break;
    }
}

asio::awaitable<void> travailleur(app::Appli& appli) {
    auto etat = std::make_shared<EtatTravailleur>();
    for (;;) {
        co_await cycle(appli, etat);
    }
}

} // namespace velk::envois
