// The realtime listener: one WebSocket connection over TLS to the hosted database's realtime
// service, subscribed to the insertions into `notifications` for the signed-in user.
//
// Beast stays in this file. One reader coroutine feeds a channel; the loop waits only on that
// channel and on the two ticks, since a cancelled WebSocket read leaves the stream unusable.

#include <cstdlib>
#include <memory>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <fmt/format.h>
#include <nlohmann/json.hpp>
#include <openssl/ssl.h>

#include "alertes/alertes.hpp"
#include "etat/journal.hpp"
#include "miroir/rest.hpp"
#include "noyau/appli.hpp"
#include "service/config.hpp"
#include "service/reseau.hpp"
#include "service/session.hpp"
#include "service/session_valide.hpp"
#include "socle/canal.hpp"
#include "socle/horloge_asio.hpp"
#include "socle/runtime.hpp"

namespace velk::alertes {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;

namespace {

constexpr std::string_view SUJET = "realtime:bureau";
constexpr std::string_view CHEMIN = "/realtime/v1/websocket";
constexpr auto PERIODE_BATTEMENT = 30s;
constexpr auto PERIODE_JETON = 60s;
constexpr auto ATTENTE_HORS_LIGNE = 5s;
constexpr std::int64_t MARGE_DEPART = 30;
constexpr std::int64_t MARGE_JETON = 120;
constexpr std::size_t MESSAGE_MAX = 1u << 20;
// Messages read and not yet handled. Beyond them the connection is dropped: the next run polls
// what it missed.
constexpr std::size_t FILE_MAX = 512;
// A service that accepts the join and then closes the channel within this time refuses it as
// surely as one that refuses the join: the run does not count as opened.
constexpr auto TENUE_MINIMALE = 600s;

using Flux = websocket::stream<ssl::stream<tcp::socket>>;

// What the reader hands to the loop.
struct Recu {
    enum class Genre { texte, fin, erreur };
    Genre genre = Genre::texte;
    std::string contenu;
};

struct Connexion {
    explicit Connexion(const asio::any_io_executor& brin) : tls(ssl::context::tls_client) {
        flux = std::make_unique<Flux>(brin, tls);
    }
    ssl::context tls;
    std::unique_ptr<Flux> flux;
    bool delai_depasse = false;
    // The loop fell behind the reader by FILE_MAX messages.
    bool debordement = false;
};

struct Hote {
    std::string nom;
    std::string port = "443";
};

Hote separer(std::string_view hote) {
    Hote h;
    const auto deux_points = hote.rfind(':');
    if (deux_points != std::string_view::npos && hote.find(']') == std::string_view::npos) {
        h.nom = std::string(hote.substr(0, deux_points));
        h.port = std::string(hote.substr(deux_points + 1));
    } else {
        h.nom = std::string(hote);
    }
    return h;
}

bool sous_localhost(std::string_view nom) {
    return nom == "localhost" || nom.ends_with(".localhost");
}

// An error of the connection itself (name, route, refusal, reset): the network is gone.
bool erreur_de_reseau(const boost::system::error_code& ec) {
    return ec == asio::error::connection_refused || ec == asio::error::host_unreachable ||
           ec == asio::error::network_unreachable || ec == asio::error::connection_reset ||
           ec == asio::error::timed_out || ec == asio::error::host_not_found ||
           ec == asio::error::host_not_found_try_again || ec == asio::error::connection_aborted;
}

// Connects, secures and upgrades; the error and whether it was the network's.
// Its arguments outlive it: the caller awaits it at once.
asio::awaitable<std::pair<boost::system::error_code, bool>>
ouvrir(Connexion* c, const Hote* hote_, const std::string* entete_, const std::string* cible_) {
    const auto avec = asio::as_tuple(asio::use_awaitable);
    const auto& hote = *hote_;
    const auto& hote_entete = *entete_;
    const auto& cible = *cible_;
    auto& flux = *c->flux;
    auto& socket = beast::get_lowest_layer(flux);
    std::vector<tcp::endpoint> points;
    if (sous_localhost(hote.nom)) {
        // Names under "localhost" are the loopback address (as the HTTP client resolves them).
        char* fin = nullptr;
        const auto port = std::strtoul(hote.port.c_str(), &fin, 10);
        if (fin == hote.port.c_str() || *fin != '\0' || port > 65535) {
            co_return std::pair{asio::error::make_error_code(asio::error::invalid_argument), false};
        }
        points.emplace_back(asio::ip::address_v4::loopback(), static_cast<unsigned short>(port));
    } else {
        tcp::resolver resolveur(co_await asio::this_coro::executor);
        auto [ec, resultats] = co_await resolveur.async_resolve(hote.nom, hote.port, avec);
        if (ec) {
            co_return std::pair{ec, true};
        }
        for (const auto& r : resultats) {
            points.push_back(r.endpoint());
        }
    }
    {
        auto [ec, point] = co_await asio::async_connect(socket, points, avec);
        if (ec) {
            co_return std::pair{ec, !c->delai_depasse};
        }
    }
    if (SSL_set_tlsext_host_name(flux.next_layer().native_handle(), hote.nom.c_str()) != 1) {
        co_return std::pair{asio::error::make_error_code(asio::error::invalid_argument), false};
    }
    flux.next_layer().set_verify_mode(ssl::verify_peer);
    flux.next_layer().set_verify_callback(ssl::host_name_verification(hote.nom));
    {
        auto [ec] = co_await flux.next_layer().async_handshake(ssl::stream_base::client, avec);
        if (ec) {
            co_return std::pair{ec, erreur_de_reseau(ec) && !c->delai_depasse};
        }
    }
    // The program adds no header of its own: the token travels in the channel's messages.
    flux.set_option(websocket::stream_base::decorator(
        [](websocket::request_type& requete) { requete.erase(beast::http::field::user_agent); }));
    flux.read_message_max(MESSAGE_MAX);
    {
        auto [ec] = co_await flux.async_handshake(hote_entete, cible, avec);
        if (ec) {
            co_return std::pair{ec, erreur_de_reseau(ec) && !c->delai_depasse};
        }
    }
    flux.text(true);
    co_return std::pair{boost::system::error_code{}, false};
}

// The stream is closed once the server closed it or the connection ended.
bool fin_de_flux(const boost::system::error_code& ec) {
    return ec == websocket::error::closed || ec == asio::error::eof ||
           ec == ssl::error::stream_truncated;
}

asio::awaitable<void> lire(std::shared_ptr<Connexion> c, socle::Canal<Recu> canal) {
    for (;;) {
        beast::flat_buffer tampon;
        auto [ec, n] = co_await c->flux->async_read(tampon, asio::as_tuple(asio::use_awaitable));
        if (ec) {
            // A send never waits (and no temporary spans a suspension); with the channel full,
            // the loop ends on its closing.
            Recu fin = fin_de_flux(ec) ? Recu{Recu::Genre::fin, {}}
                                       : Recu{Recu::Genre::erreur, ec.message()};
            (void)canal.essayer_envoyer(fin);
            canal.fermer();
            co_return;
        }
        if (!c->flux->got_text()) {
            continue;
        }
        Recu texte{Recu::Genre::texte, beast::buffers_to_string(tampon.data())};
        if (!canal.essayer_envoyer(texte)) {
            c->debordement = true;
            boost::system::error_code ignore;
            beast::get_lowest_layer(*c->flux).close(ignore);
            canal.fermer();
            co_return;
        }
    }
}

// The text outlives it: the caller awaits it at once.
asio::awaitable<boost::system::error_code> ecrire(Connexion* c, const std::string* texte) {
    auto [ec, n] =
        co_await c->flux->async_write(asio::buffer(*texte), asio::as_tuple(asio::use_awaitable));
    co_return ec;
}

// The value down a path of object members, or nothing where a step is missing or no object.
const nlohmann::json* membre_de(const nlohmann::json& racine,
                                std::initializer_list<std::string_view> chemin) {
    const nlohmann::json* v = &racine;
    for (const auto cle : chemin) {
        if (!v->is_object()) {
            return nullptr;
        }
        const auto place = v->find(std::string(cle));
        if (place == v->end()) {
            return nullptr;
        }
        v = &*place;
    }
    return v;
}

// A deadline tick of its own schedule: due ticks come one after another.
struct Tic {
    socle::horloge::Instant prochain;
    socle::horloge::Duree periode;
};

asio::awaitable<std::string> ecouter_sur_le_brin(app::Appli& appli, bool* ouvert) {
    auto session = co_await main::session_valide(appli, MARGE_DEPART);
    if (!session || !session::reference_valide(session->reference)) {
        co_return std::string("pas de session utilisable");
    }
    auto cle = co_await config::obtenir_cle(appli, session->reference);
    if (!cle) {
        co_return std::move(cle.error());
    }
    // Only UUID text enters the subscription's filter.
    if (!session->utilisateur || !miroir::est_identifiant(*session->utilisateur)) {
        co_return std::string("session sans utilisateur");
    }
    const auto hote_entete = hote_temps_reel(appli, session->reference);
    const auto hote = separer(hote_entete);
    const auto cible =
        fmt::format("{}?apikey={}&vsn=1.0.0", CHEMIN, miroir::encoder_formulaire(*cle));
    if (!reseau::en_ligne(appli)) {
        co_await socle::horloge::dormir(ATTENTE_HORS_LIGNE);
        co_return std::string("pas de réseau");
    }

    auto brin = co_await asio::this_coro::executor;
    auto c = std::make_shared<Connexion>(brin);
    c->tls.set_default_verify_paths();
    if (const auto& autorite = appli.reglages().autorite_supplementaire; !autorite.empty()) {
        boost::system::error_code ignore;
        c->tls.load_verify_file(autorite, ignore); // a missing file leaves the system's roots
    }

    // The whole opening has a time limit: a handshake that stalls would silence the
    // notifications until the next start. The guard closes the socket, which ends every step.
    socle::Canal<bool> fin_ouverture;
    socle::lancer(
        brin,
        [](std::shared_ptr<Connexion> gardee, socle::Canal<bool> fin) -> asio::awaitable<void> {
            const auto r = co_await fin.recevoir_avant(DELAI_CONNEXION);
            if (!r && r.error() == socle::FinAttente::delai) {
                gardee->delai_depasse = true;
                boost::system::error_code ignore;
                beast::get_lowest_layer(*gardee->flux).close(ignore);
            }
        }(c, fin_ouverture));
    const auto [erreur, du_reseau] = co_await ouvrir(c.get(), &hote, &hote_entete, &cible);
    fin_ouverture.fermer();
    if (erreur || c->delai_depasse) {
        if (du_reseau) {
            reseau::perdu(appli);
        }
        co_return fmt::format("connexion refusée : {}",
                              c->delai_depasse
                                  ? fmt::format("pas de réponse en {} s", DELAI_CONNEXION.count())
                                  : erreur.message());
    }

    socle::Canal<Recu> canal(FILE_MAX);
    socle::lancer(brin, lire(c, canal));
    // Closes the connection and waits for the reader to end before the stream goes; gives
    // `raison`, the listener's end.
    std::string raison;
    auto finir = [&c, &canal, &raison]() -> asio::awaitable<std::string> {
        boost::system::error_code ignore;
        beast::get_lowest_layer(*c->flux).close(ignore);
        while (co_await canal.recevoir()) {
        }
        co_return raison;
    };
    std::string sortant = message_rejoindre(session->jeton, *session->utilisateur);
    if (const auto ec = co_await ecrire(c.get(), &sortant); ec) {
        raison = ec.message();
        co_return co_await finir();
    }
    // Opened only once the service accepts the join (its reply to ref "1").
    std::optional<socle::horloge::Instant> accepte_a;
    // A refusal soon after the acceptance takes the opening back.
    auto refus = [&](std::string texte) -> asio::awaitable<std::string> {
        if (accepte_a && socle::horloge::maintenant() - *accepte_a < TENUE_MINIMALE) {
            *ouvert = false;
        }
        raison = std::move(texte);
        co_return co_await finir();
    };

    const auto rejoint = socle::horloge::maintenant();
    Tic battement{rejoint + PERIODE_BATTEMENT, PERIODE_BATTEMENT};
    Tic jeton{rejoint + PERIODE_JETON, PERIODE_JETON};
    std::uint64_t compteur = 1;
    std::uint32_t sans_reponse = 0;
    std::string dernier_jeton = session->jeton;

    for (;;) {
        const auto echeance = std::min(battement.prochain, jeton.prochain);
        auto recu = co_await canal.recevoir_jusqu_a(echeance);
        if (!recu) {
            if (recu.error() == socle::FinAttente::ferme) {
                raison = c->debordement ? "trop de messages en attente, la connexion est reprise"
                                        : "le serveur a fermé";
                co_return co_await finir();
            }
            if (battement.prochain <= jeton.prochain) {
                battement.prochain += battement.periode;
                ++compteur;
                sortant = message_battement(compteur);
                if (const auto ec = co_await ecrire(c.get(), &sortant); ec) {
                    raison = fmt::format("battement perdu : {}", ec.message());
                    co_return co_await finir();
                }
                if (++sans_reponse >= 2) {
                    reseau::perdu(appli);
                    raison = "deux battements sans réponse : la connexion est morte";
                    co_return co_await finir();
                }
            } else {
                jeton.prochain += jeton.periode;
                auto actuelle = co_await main::session_valide(appli, MARGE_JETON);
                if (!actuelle) {
                    raison = "session fermée";
                    co_return co_await finir();
                }
                if (actuelle->jeton != dernier_jeton) {
                    dernier_jeton = actuelle->jeton;
                    ++compteur;
                    sortant = message_jeton(dernier_jeton, compteur);
                    if (const auto ec = co_await ecrire(c.get(), &sortant); ec) {
                        raison = fmt::format("jeton non renouvelé : {}", ec.message());
                        co_return co_await finir();
                    }
                }
            }
            continue;
        }
        if (recu->genre == Recu::Genre::fin) {
            raison = "le serveur a fermé";
            co_return co_await finir();
        }
        if (recu->genre == Recu::Genre::erreur) {
            raison = recu->contenu;
            co_return co_await finir();
        }
        const auto message = nlohmann::json::parse(recu->contenu, nullptr, false);
        if (message.is_discarded()) {
            continue;
        }
        sans_reponse = 0;
        const auto evenement = message.is_object() ? message.find("event") : message.end();
        if (!message.is_object() || evenement == message.end() || !evenement->is_string()) {
            continue;
        }
        const auto& nom = evenement->get_ref<const std::string&>();
        if (nom == "phx_error" || nom == "phx_close") {
            co_return co_await refus(fmt::format("canal fermé : {}", recu->contenu));
        }
        if (nom == "phx_reply") {
            const auto* statut = membre_de(message, {"payload", "status"});
            if (statut != nullptr && statut->is_string() &&
                statut->get_ref<const std::string&>() == "error") {
                co_return co_await refus(fmt::format("abonnement refusé : {}", recu->contenu));
            }
            const auto ref = message.find("ref");
            if (!accepte_a && statut != nullptr && statut->is_string() &&
                statut->get_ref<const std::string&>() == "ok" && ref != message.end() &&
                ref->is_string() && ref->get_ref<const std::string&>() == "1") {
                accepte_a = socle::horloge::maintenant();
                journal::noter(appli, "écoute ouverte sur les notifications");
                *ouvert = true;
                // What was written between the catch-up poll and this acceptance is pushed to
                // no one: one poll from the marker takes it.
                if (auto r = co_await relever(appli, false); !r) {
                    journal::noter(appli, fmt::format("rattrapage impossible : {}", r.error()));
                }
            }
            continue;
        }
        if (nom == "postgres_changes") {
            const auto* ligne = membre_de(message, {"payload", "data", "record"});
            if (auto n = ligne != nullptr ? lire_notification(*ligne) : std::nullopt) {
                // Named: g++ 12 mishandles a braced list within a co_await.
                std::vector<Notification> une;
                une.push_back(std::move(*n));
                co_await annoncer(appli, std::move(une));
            }
        }
    }
}

} // namespace

std::optional<std::string> domaine_temps_reel_remplace() {
    const char* v = std::getenv("VELK_DOMAINE_TEMPS_REEL");
    if (v == nullptr || *v == '\0') {
        return std::nullopt;
    }
    return std::string(v);
}

std::string hote_temps_reel(const app::Appli& appli, std::string_view reference) {
    const auto domaine = domaine_temps_reel_remplace().value_or(appli.reglages().domaine_base);
    return fmt::format("{}.{}", reference, domaine);
}

std::string message_rejoindre(std::string_view jeton, std::string_view utilisateur) {
    // nlohmann::json keeps its members sorted: every object is written in ascending byte order.
    nlohmann::json changement = {{"event", "INSERT"},
                                 {"schema", "public"},
                                 {"table", "notifications"},
                                 {"filter", fmt::format("user_id=eq.{}", utilisateur)}};
    nlohmann::json m = {{"topic", SUJET},
                        {"event", "phx_join"},
                        {"payload",
                         {{"access_token", jeton},
                          {"config", {{"postgres_changes", nlohmann::json::array({changement})}}}}},
                        {"ref", "1"}};
    return m.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::string message_battement(std::uint64_t ref) {
    nlohmann::json m = {{"topic", "phoenix"},
                        {"event", "heartbeat"},
                        {"payload", nlohmann::json::object()},
                        {"ref", std::to_string(ref)}};
    return m.dump();
}

std::string message_jeton(std::string_view jeton, std::uint64_t ref) {
    nlohmann::json m = {{"topic", SUJET},
                        {"event", "access_token"},
                        {"payload", {{"access_token", jeton}}},
                        {"ref", std::to_string(ref)}};
    return m.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

asio::awaitable<std::string> ecouter_temps_reel(app::Appli& appli, bool& ouvert) {
    // The reader, the writes and the loop share one strand: Beast wants one at a time.
    auto brin = asio::make_strand(co_await asio::this_coro::executor);
    // A cancellation of this task reaches the listener on its strand through a signal of our
    // own, shared by everything that forwards it. Left to co_spawn, Boost 1.81 forwards it to
    // the other strand with a pointer into a handler that the listener's end frees: a
    // cancellation crossing that end (the application going just as the listener stops) read
    // freed memory.
    auto signal = std::make_shared<asio::cancellation_signal>();
    const auto etat = co_await asio::this_coro::cancellation_state;
    if (auto fente = etat.slot(); fente.is_connected()) {
        fente.assign([signal, brin](asio::cancellation_type type) {
            asio::dispatch(brin, [signal, type] { signal->emit(type); });
        });
    }
    bool* drapeau = &ouvert;
    co_return co_await asio::co_spawn(
        asio::any_io_executor(brin), ecouter_sur_le_brin(appli, drapeau),
        asio::bind_cancellation_slot(signal->slot(), asio::use_awaitable));
}

} // namespace velk::alertes
