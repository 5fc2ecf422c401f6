/*
 * Runs a TLS WebSocket server as coroutines on one io_context, driven by a single thread that the
 * constructor starts and the destructor joins. An accept loop spawns one coroutine per connection,
 * which goes through the TLS handshake, the upgrade request and the WebSocket accept, then reads
 * until an error. Replies and the test's own sends share a per-connection queue, drained by one
 * writer coroutine. Calls from the test thread either read the records under the mutex or post
 * work to the io_context. Streams, queues and the last connection stay on that thread and need no
 * lock.
 */
#include "soutien/serveur_temps_reel.hpp"

#include <condition_variable>
#include <deque>
#include <mutex>
#include <sstream>
#include <thread>
#include <variant>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <nlohmann/json.hpp>

namespace velk::soutien {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;

namespace {

struct Ping {};
struct Fermer {};
using Sortant = std::variant<std::string, Ping, Fermer>;

} // namespace

// Held through shared_ptr by the reading coroutine, the writing coroutine and `derniere`, so the
// stream outlives whichever of them ends first.
struct Connexion {
    explicit Connexion(tcp::socket s, ssl::context& ctx) : flux(std::move(s), ctx) {}
    websocket::stream<ssl::stream<tcp::socket>> flux;
    std::deque<Sortant> file;
    // True while a writer coroutine exists for this connection; `pousser` starts another only when
    // it is false.
    bool ecrit = false;
    // Set by a read error, a write error or a close. The writer then stops, and entries still
    // queued are not sent.
    bool fini = false;
};

struct ServeurTempsReel::Etat {
    OptionsTempsReel options;
    asio::io_context contexte;
    ssl::context tls{ssl::context::tls_server};
    tcp::acceptor accepteur{contexte};
    std::thread fil;
    int port = 0;

    // Guards `recus`, `tetes`, `envoyes`, `connexions` and `repondre_battements`, which both the
    // test thread and the server's thread touch. `port` is set before the thread starts, so it is
    // read without the lock.
    mutable std::mutex verrou;
    mutable std::condition_variable signal;
    std::vector<std::string> recus;
    std::vector<std::string> tetes;
    std::size_t envoyes = 0;
    std::size_t connexions = 0;
    bool repondre_battements = true;
    std::vector<tcp::socket> bloques;    // on the io_context's thread only
    std::shared_ptr<Connexion> derniere; // on the io_context's thread only

    // Must run on the io_context's thread, since neither the queue nor `ecrit` is locked. Having a
    // single writer keeps messages in push order and avoids two overlapping writes on the stream,
    // which Beast forbids.
    void pousser(const std::shared_ptr<Connexion>& c, Sortant s) {
        c->file.push_back(std::move(s));
        if (!c->ecrit) {
            c->ecrit = true;
            asio::co_spawn(contexte, ecrire(c), asio::detached);
        }
    }

    asio::awaitable<void> ecrire(std::shared_ptr<Connexion> c) {
        const auto avec = asio::as_tuple(asio::use_awaitable);
        while (!c->file.empty() && !c->fini) {
            // Moved into the coroutine's own frame: the write below only refers to the text's
            // bytes, which must stay alive until it completes.
            auto s = std::move(c->file.front());
            c->file.pop_front();
            boost::system::error_code ec;
            if (auto* t = std::get_if<std::string>(&s)) {
                c->flux.text(true);
                std::tie(ec, std::ignore) = co_await c->flux.async_write(asio::buffer(*t), avec);
                // Only a text written without error counts, so pings and closes never satisfy
                // `attendre_envoyes`.
                if (!ec) {
                    std::lock_guard v(verrou);
                    ++envoyes;
                    signal.notify_all();
                }
            } else if (std::holds_alternative<Ping>(s)) {
                std::tie(ec) = co_await c->flux.async_ping({}, avec);
            } else {
                std::tie(ec) = co_await c->flux.async_close(websocket::close_code::normal, avec);
                c->fini = true;
            }
            if (ec) {
                c->fini = true;
            }
        }
        c->ecrit = false;
    }

    asio::awaitable<void> servir(tcp::socket socket) {
        const auto avec = asio::as_tuple(asio::use_awaitable);
        if (options.bloquer_poignee) {
            // Keeping the socket holds the TCP connection open; letting it go out of scope would
            // close it, and the client would see a disconnection instead of silence.
            bloques.push_back(std::move(socket));
            co_return;
        }
        auto c = std::make_shared<Connexion>(std::move(socket), tls);
        {
            auto [ec] =
                co_await c->flux.next_layer().async_handshake(ssl::stream_base::server, avec);
            if (ec) {
                co_return;
            }
        }
        beast::flat_buffer tampon;
        beast::http::request<beast::http::string_body> requete;
        {
            // The upgrade request is read by hand, then given to `async_accept`, so that its head
            // can be recorded before the WebSocket is accepted.
            auto [ec, n] =
                co_await beast::http::async_read(c->flux.next_layer(), tampon, requete, avec);
            if (ec) {
                co_return;
            }
        }
        {
            std::ostringstream tete;
            tete << requete.base();
            std::lock_guard v(verrou);
            tetes.push_back(tete.str());
            // Counts upgrade requests read: a blocked or failed TLS handshake adds nothing.
            // `derniere` is set later, so a count of 1 does not yet mean that `envoyer` reaches
            // this client; a first message in `recus` does.
            ++connexions;
            signal.notify_all();
        }
        {
            auto [ec] = co_await c->flux.async_accept(requete, avec);
            if (ec) {
                co_return;
            }
        }
        derniere = c;
        for (;;) {
            beast::flat_buffer lu;
            auto [ec, n] = co_await c->flux.async_read(lu, avec);
            if (ec) {
                c->fini = true;
                co_return;
            }
            if (!c->flux.got_text()) {
                continue;
            }
            const auto texte = beast::buffers_to_string(lu.data());
            bool repondre = false;
            {
                std::lock_guard v(verrou);
                recus.push_back(texte);
                // Copied under the lock, so a change made by `regler_battements` applies from the
                // next message read.
                repondre = repondre_battements;
                signal.notify_all();
            }
            // With exceptions turned off, invalid JSON gives a discarded value, which is not an
            // object: the text stays recorded but gets no reply.
            const auto m = nlohmann::json::parse(texte, nullptr, false);
            if (!m.is_object()) {
                continue;
            }
            const auto evenement = m.value("event", "");
            const auto ref = m.value("ref", "");
            if (evenement == "phx_join") {
                nlohmann::json reponse = {
                    {"event", "phx_reply"},
                    {"topic", m.value("topic", "")},
                    {"ref", ref},
                    {"payload",
                     {{"status", options.refuser_rejoindre ? "error" : "ok"},
                      {"response", options.refuser_rejoindre ? nlohmann::json{{"reason", "refusé"}}
                                                             : nlohmann::json::object()}}}};
                pousser(c, reponse.dump());
            } else if (evenement == "heartbeat" && repondre) {
                nlohmann::json reponse = {{"event", "phx_reply"},
                                          {"topic", "phoenix"},
                                          {"ref", ref},
                                          {"payload", {{"status", "ok"}, {"response", {}}}}};
                pousser(c, reponse.dump());
            }
        }
    }

    asio::awaitable<void> accepter() {
        for (;;) {
            auto [ec, socket] =
                co_await accepteur.async_accept(asio::as_tuple(asio::use_awaitable));
            if (ec) {
                co_return;
            }
            asio::co_spawn(contexte, servir(std::move(socket)), asio::detached);
        }
    }
};

ServeurTempsReel::ServeurTempsReel(OptionsTempsReel options) : etat_(std::make_shared<Etat>()) {
    etat_->options = std::move(options);
    // The live setting is a copy that changes under the lock, while `options` stays fixed once the
    // thread runs.
    etat_->repondre_battements = etat_->options.repondre_battements;
    const auto& certificat =
        etat_->options.certificat ? *etat_->options.certificat : AutoriteEssai::certificat_local();
    if (!charger_certificat(*etat_->tls.native_handle(), certificat)) {
        throw std::runtime_error("serveur temps réel : certificat refusé");
    }
    // Port 0 lets the system choose a free port, read back after the bind. Listening before the
    // constructor returns means a client can connect at once.
    const tcp::endpoint point(asio::ip::address_v4::loopback(), 0);
    etat_->accepteur.open(point.protocol());
    etat_->accepteur.set_option(tcp::acceptor::reuse_address(true));
    etat_->accepteur.bind(point);
    etat_->accepteur.listen();
    etat_->port = etat_->accepteur.local_endpoint().port();
    // Queued before the thread starts, because `run()` returns immediately when the io_context has
    // no work.
    asio::co_spawn(etat_->contexte, etat_->accepter(), asio::detached);
    etat_->fil = std::thread([e = etat_] { e->contexte.run(); });
}

ServeurTempsReel::~ServeurTempsReel() {
    // `stop()` makes `run()` return even with reads or blocked sockets pending; without it the
    // join would wait forever.
    etat_->contexte.stop();
    etat_->fil.join();
}

int ServeurTempsReel::port() const {
    return etat_->port;
}

std::vector<std::string> ServeurTempsReel::recus() const {
    std::lock_guard v(etat_->verrou);
    return etat_->recus;
}

bool ServeurTempsReel::attendre_recus(std::size_t nombre, std::chrono::milliseconds limite) const {
    std::unique_lock v(etat_->verrou);
    // The count is cumulative since the server started. An already reached total returns at once,
    // and a timeout gives false.
    return etat_->signal.wait_for(v, limite, [&] { return etat_->recus.size() >= nombre; });
}

std::size_t ServeurTempsReel::envoyes() const {
    std::lock_guard v(etat_->verrou);
    return etat_->envoyes;
}

bool ServeurTempsReel::attendre_envoyes(std::size_t nombre,
                                        std::chrono::milliseconds limite) const {
    std::unique_lock v(etat_->verrou);
    return etat_->signal.wait_for(v, limite, [&] { return etat_->envoyes >= nombre; });
}

std::vector<std::string> ServeurTempsReel::tetes() const {
    std::lock_guard v(etat_->verrou);
    return etat_->tetes;
}

std::size_t ServeurTempsReel::connexions() const {
    std::lock_guard v(etat_->verrou);
    return etat_->connexions;
}

void ServeurTempsReel::regler_battements(bool repondre) {
    std::lock_guard v(etat_->verrou);
    etat_->repondre_battements = repondre;
}

// Returns before anything is written; `attendre_envoyes` tells when the text has gone out. Without
// an accepted connection the text is dropped.
void ServeurTempsReel::envoyer(std::string texte) {
    asio::post(etat_->contexte, [e = etat_, t = std::move(texte)]() mutable {
        if (e->derniere) {
            e->pousser(e->derniere, std::move(t));
        }
    });
}

void ServeurTempsReel::envoyer_ping() {
    asio::post(etat_->contexte, [e = etat_] {
        if (e->derniere) {
            e->pousser(e->derniere, Ping{});
        }
    });
}

// The close takes its place in the queue, so texts pushed earlier go out first and those pushed
// later are not sent.
void ServeurTempsReel::fermer() {
    asio::post(etat_->contexte, [e = etat_] {
        if (e->derniere) {
            e->pousser(e->derniere, Fermer{});
        }
    });
}

} // namespace velk::soutien
