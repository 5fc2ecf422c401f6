/*
 * Serves a WebSocket over TLS on the loopback address and sends each subscriber the new rows of
 * `notifications` that belong to its user. One thread runs the io_context and all its coroutines:
 * accepter takes connections, servir handles one connection and passes its messages to traiter,
 * and veiller polls the table through relever. Everything sent to a subscriber goes through
 * pousser, which queues it for ecrire. Since the subscribers are touched on that thread only, they
 * need no lock; code elsewhere reaches them by inserting a row in the database.
 */
#include "temps_reel.hpp"

#include <chrono>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <fmt/format.h>

#include "base.hpp"
#include "jwt.hpp"
#include "outils.hpp"
#include "service.hpp"

namespace velk::service_local {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;
using json = nlohmann::json;

namespace {

// Pause between two reads of the table, and so roughly the longest a new row waits before it is
// sent.
constexpr auto PERIODE_RELEVE = std::chrono::milliseconds(50);
constexpr std::string_view CHEMIN = "/realtime/v1/websocket";

// One connection. The servir and ecrire coroutines own it through shared pointers, while the list
// in Etat holds weak ones, so it goes away when its coroutines end.
struct Abonne {
    explicit Abonne(tcp::socket s, ssl::context& ctx) : flux(std::move(s), ctx) {}
    websocket::stream<ssl::stream<tcp::socket>> flux;
    // Messages waiting their turn: a Beast stream allows only one write in progress at a time.
    std::deque<std::string> file;
    // True while an ecrire coroutine is at work on this connection, which keeps pousser from
    // starting a second.
    bool ecrit = false;
    // Set by the first failed read or write; from then on ecrire stops and relever passes the
    // connection over.
    bool fini = false;
    // The channel joined, for the user of its token.
    std::string sujet;
    // Empty until a join is accepted, and a connection with an empty user gets no rows.
    std::string utilisateur;
};

// Topic and ref are echoed from the request so that the client can match the answer to it.
json reponse(const std::string& sujet, const json& ref, const std::string& statut,
             json contenu = json::object()) {
    return {{"event", "phx_reply"},
            {"topic", sujet},
            {"ref", ref},
            {"payload", {{"status", statut}, {"response", std::move(contenu)}}}};
}

} // namespace

struct TempsReel::Etat {
    explicit Etat(Service& s) : service(s) {}
    Service& service;
    // Declared before the acceptor and the timer, which are built from it and must be destroyed
    // before it.
    asio::io_context contexte;
    ssl::context tls{ssl::context::tls_server};
    tcp::acceptor accepteur{contexte};
    asio::steady_timer minuteur{contexte};
    std::thread fil;
    // Rowid of the last row handled. demarrer sets it before the thread starts; after that only
    // relever changes it.
    std::int64_t dernier_rowid = 0;
    std::vector<std::weak_ptr<Abonne>> abonnes; // on the context's thread only

    // Gives the token's "sub", or an empty string for a token that fails the check or has no text
    // there; callers take empty as a refusal.
    std::string utilisateur_du_jeton(const std::string& jeton) {
        const auto lu = verifier_jwt(jeton, service.secret_jwt(), maintenant_unix());
        if (!lu || !lu->contains("sub") || !(*lu)["sub"].is_string()) {
            return {};
        }
        return (*lu)["sub"].get<std::string>();
    }

    // To be called on the context's thread only, as neither the queue nor the flag is locked.
    void pousser(const std::shared_ptr<Abonne>& a, std::string texte) {
        a->file.push_back(std::move(texte));
        if (!a->ecrit) {
            // Set here and not in the coroutine, so that a second message pushed before the
            // coroutine starts does not launch another writer.
            a->ecrit = true;
            asio::co_spawn(contexte, ecrire(a), asio::detached);
        }
    }

    // Takes the pointer by value: the coroutine keeps the connection alive during a write even if
    // servir has ended meanwhile.
    asio::awaitable<void> ecrire(std::shared_ptr<Abonne> a) {
        while (!a->file.empty() && !a->fini) {
            // Moved to a local because the buffer must stay in place until the write completes,
            // while other messages may join the queue.
            auto t = std::move(a->file.front());
            a->file.pop_front();
            a->flux.text(true);
            auto [ec, n] =
                co_await a->flux.async_write(asio::buffer(t), asio::as_tuple(asio::use_awaitable));
            if (ec) {
                a->fini = true;
            }
        }
        // Nothing suspends between finding the queue empty and this line, so on the single thread
        // no message can be queued in between and left without a writer.
        a->ecrit = false;
    }

    void traiter(const std::shared_ptr<Abonne>& a, const std::string& texte) {
        // With false as the last argument, bad JSON gives a discarded value instead of an
        // exception, and the object test below drops it.
        const auto m = json::parse(texte, nullptr, false);
        if (!m.is_object() || !m.contains("event") || !m["event"].is_string()) {
            return;
        }
        const auto evenement = m["event"].get<std::string>();
        // value() throws if the member exists with another type; servir catches that and the
        // message is ignored.
        const auto sujet = m.value("topic", "");
        // Kept as JSON, so a number, a text or null goes back exactly as it came.
        const json ref = m.contains("ref") ? m["ref"] : json();
        const auto& charge = m.contains("payload") ? m["payload"] : json::object();
        if (evenement == "heartbeat") {
            pousser(a, reponse("phoenix", ref, "ok").dump());
        } else if (evenement == "phx_join") {
            const auto jeton = charge.is_object() ? charge.value("access_token", "") : "";
            const auto utilisateur = utilisateur_du_jeton(jeton);
            // Stays empty unless the first requested change is an INSERT on public.notifications,
            // so any other request is refused below. Further entries of the array are not read.
            std::string filtre;
            if (charge.is_object() && charge.contains("config") && charge["config"].is_object()) {
                const auto& c = charge["config"];
                if (c.contains("postgres_changes") && c["postgres_changes"].is_array() &&
                    !c["postgres_changes"].empty() && c["postgres_changes"][0].is_object()) {
                    const auto& p = c["postgres_changes"][0];
                    if (p.value("event", "") == "INSERT" && p.value("schema", "") == "public" &&
                        p.value("table", "") == "notifications") {
                        filtre = p.value("filter", "");
                    }
                }
            }
            // The filter must name the token's own user: for "sub" equal to "u1" it has to be
            // exactly "user_id=eq.u1". A refused join leaves any earlier subscription as it was.
            if (utilisateur.empty() || filtre != "user_id=eq." + utilisateur) {
                pousser(
                    a, reponse(sujet, ref, "error",
                               {{"reason", utilisateur.empty() ? "jeton refusé" : "filtre refusé"}})
                           .dump());
                return;
            }
            // A connection has one channel and one user; a later accepted join replaces them.
            a->sujet = sujet;
            a->utilisateur = utilisateur;
            pousser(a, reponse(sujet, ref, "ok", {{"postgres_changes", json::array()}}).dump());
        } else if (evenement == "access_token") {
            const auto jeton = charge.is_object() ? charge.value("access_token", "") : "";
            const auto utilisateur = utilisateur_du_jeton(jeton);
            // A renewed token must belong to the user who joined; if so, no answer is sent. Before
            // any join utilisateur is empty, so a token sent then gets the error too.
            if (utilisateur.empty() || utilisateur != a->utilisateur) {
                pousser(a, json{{"event", "phx_error"},
                                {"topic", sujet},
                                {"ref", ref},
                                {"payload", {{"reason", "jeton refusé"}}}}
                               .dump());
            }
        }
    }

    // Follows one connection from TLS handshake to close: HTTP request, WebSocket accept, then the
    // read loop. Its shared pointer keeps the connection alive between messages.
    asio::awaitable<void> servir(tcp::socket socket) {
        const auto avec = asio::as_tuple(asio::use_awaitable);
        auto a = std::make_shared<Abonne>(std::move(socket), tls);
        if (auto [ec] =
                co_await a->flux.next_layer().async_handshake(ssl::stream_base::server, avec);
            ec) {
            co_return;
        }
        beast::flat_buffer tampon;
        beast::http::request<beast::http::string_body> requete;
        // The upgrade request is read by hand, before the WebSocket layer, so that a wrong path or
        // key can be answered with a plain HTTP 401.
        if (auto [ec, n] =
                co_await beast::http::async_read(a->flux.next_layer(), tampon, requete, avec);
            ec) {
            co_return;
        }
        const std::string cible(requete.target());
        if (!cible.starts_with(std::string(CHEMIN) + "?") ||
            cible.find("apikey=" + service.cle_anon()) == std::string::npos) {
            beast::http::response<beast::http::string_body> refus{beast::http::status::unauthorized,
                                                                  requete.version()};
            refus.body() = R"({"message":"Invalid API key"})";
            // Sets the Content-Length from the body, so it has to follow the assignment of the
            // body.
            refus.prepare_payload();
            (void)co_await beast::http::async_write(a->flux.next_layer(), refus, avec);
            co_return;
        }
        // Given the request already read; without it the stream would wait for a second one that
        // the client does not send.
        if (auto [ec] = co_await a->flux.async_accept(requete, avec); ec) {
            co_return;
        }
        // 1,048,576 bytes; a larger message makes the read fail, which ends the connection.
        a->flux.read_message_max(1u << 20);
        // Listed from here on, but relever sends it nothing until a join has set its user.
        abonnes.push_back(a);
        for (;;) {
            beast::flat_buffer lu;
            auto [ec, n] = co_await a->flux.async_read(lu, avec);
            // A normal close by the client arrives here as an error too.
            if (ec) {
                a->fini = true;
                co_return;
            }
            if (a->flux.got_text()) {
                try {
                    traiter(a, beast::buffers_to_string(lu.data()));
                } catch (const nlohmann::json::exception&) {
                    // A member of another type than the protocol's: the message is ignored.
                }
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
            // Each connection runs in its own coroutine, so a slow handshake does not hold back
            // the next accept.
            asio::co_spawn(contexte, servir(std::move(socket)), asio::detached);
        }
    }

    // New rows of `notifications`, whatever road inserted them.
    void relever() {
        std::vector<Ligne> lignes;
        {
            // The block ends the transaction before any message is built, so the database is held
            // only for the read.
            Transaction t(service.base());
            lignes = t.base().lire("SELECT rowid, id, user_id, type, title, body, link, "
                                   "created_at, read_at FROM notifications WHERE rowid > ? "
                                   "ORDER BY rowid",
                                   {Valeur(dernier_rowid)});
            t.valider();
        }
        for (const auto& l : lignes) {
            // Moved forward before sending and whether or not anyone is listening: a row is
            // handled once, and a user who joins later does not receive it. With 7 as the last
            // rowid, rows 8 and 9 leave it at 9.
            dernier_rowid = entier(l[0]);
            // SQL NULL becomes JSON null, and other columns are sent as text.
            auto valeur = [&](std::size_t i) { return est_nul(l[i]) ? json() : json(texte(l[i])); };
            const json ligne = {{"id", valeur(1)},         {"user_id", valeur(2)},
                                {"type", valeur(3)},       {"title", valeur(4)},
                                {"body", valeur(5)},       {"link", valeur(6)},
                                {"created_at", valeur(7)}, {"read_at", valeur(8)}};
            // Closed connections leave the list here, when a new row is handled.
            std::erase_if(abonnes, [](const auto& w) { return w.expired(); });
            for (const auto& w : abonnes) {
                auto a = w.lock();
                if (!a || a->fini || a->utilisateur.empty() || a->utilisateur != texte(l[2])) {
                    continue;
                }
                // Carries the topic given at the join, so that the client can tell which channel
                // it is for.
                const json message = {{"event", "postgres_changes"},
                                      {"topic", a->sujet},
                                      {"ref", nullptr},
                                      {"payload",
                                       {{"ids", json::array()},
                                        {"data",
                                         {{"schema", "public"},
                                          {"table", "notifications"},
                                          {"type", "INSERT"},
                                          {"commit_timestamp", valeur(7)},
                                          {"columns", json::array()},
                                          {"record", ligne},
                                          {"errors", nullptr}}}}}};
                pousser(a, message.dump());
            }
        }
    }

    // The timer is set again only after relever returns, so two reads never overlap.
    asio::awaitable<void> veiller() {
        for (;;) {
            minuteur.expires_after(PERIODE_RELEVE);
            if (auto [ec] = co_await minuteur.async_wait(asio::as_tuple(asio::use_awaitable)); ec) {
                co_return;
            }
            // An exception that left this loop would end the polling for good. Caught here, it
            // costs one round, and the next goes on from dernier_rowid.
            try {
                relever();
            } catch (const std::exception& e) {
                fmt::print(stderr, "service-local : temps réel : {}\n", e.what());
            }
        }
    }
};

TempsReel::TempsReel(Service& service, const std::filesystem::path& chaine,
                     const std::filesystem::path& cle)
    : etat_(std::make_shared<Etat>(service)) {
    // Both files are loaded before any connection can arrive; these overloads throw on failure, so
    // the object is then not built.
    etat_->tls.use_certificate_chain_file(chaine.string());
    etat_->tls.use_private_key_file(cle.string(), ssl::context::pem);
}

TempsReel::~TempsReel() {
    // The thread has to be joined before its std::thread is destroyed, or the program would be
    // terminated.
    arreter();
}

// Gives the port really in use, or -1 if the address could not be opened, bound or listened on.
// With port 0 the system picks a free one, which is why the result is read from the socket.
int TempsReel::demarrer(int port) {
    boost::system::error_code ec;
    const tcp::endpoint point(asio::ip::address_v4::loopback(), static_cast<unsigned short>(port));
    etat_->accepteur.open(point.protocol(), ec);
    if (!ec) {
        etat_->accepteur.set_option(tcp::acceptor::reuse_address(true), ec);
        etat_->accepteur.bind(point, ec);
    }
    if (!ec) {
        etat_->accepteur.listen(asio::socket_base::max_listen_connections, ec);
    }
    if (ec) {
        return -1;
    }
    {
        Transaction t(etat_->service.base());
        // Rows present before the start are not sent. COALESCE gives 0 for an empty table, where
        // MAX alone would give NULL.
        const auto l = t.base().une("SELECT COALESCE(MAX(rowid), 0) FROM notifications");
        etat_->dernier_rowid = l ? entier((*l)[0]) : 0;
        t.valider();
    }
    // Both coroutines are queued before the thread starts: run() returns at once when the context
    // has no work.
    asio::co_spawn(etat_->contexte, etat_->accepter(), asio::detached);
    asio::co_spawn(etat_->contexte, etat_->veiller(), asio::detached);
    // The thread holds its own shared pointer, so the state lives at least as long as run().
    etat_->fil = std::thread([e = etat_] { e->contexte.run(); });
    return etat_->accepteur.local_endpoint().port();
}

// Stops the context without waiting for queued messages to go out. The joinable test allows a
// second call, or one with no start before it. Must not be called from the context's own thread,
// which cannot join itself.
void TempsReel::arreter() {
    etat_->contexte.stop();
    if (etat_->fil.joinable()) {
        etat_->fil.join();
    }
}

// Only inserts the row; relever finds it on its next round and sends it, so this can be called
// from another thread.
json inserer_notification(Service& service, const std::string& utilisateur,
                          const std::string& titre, const std::string& corps,
                          const std::string& type, const std::string& lien) {
    const auto id = uuid_v4();
    const auto quand = horodatage_maintenant();
    Transaction t(service.base());
    // An empty body or link is stored as NULL, and read_at is left out, so subscribers receive
    // null for them.
    t.base().ecrire("INSERT INTO notifications (id, user_id, type, title, body, link, created_at) "
                    "VALUES (?, ?, ?, ?, ?, ?, ?)",
                    {Valeur(id), Valeur(utilisateur), Valeur(type), Valeur(titre),
                     corps.empty() ? Valeur(std::monostate{}) : Valeur(corps),
                     lien.empty() ? Valeur(std::monostate{}) : Valeur(lien), Valeur(quand)});
    t.valider();
    return {{"id", id},      {"user_id", utilisateur}, {"type", type},       {"title", titre},
            {"body", corps}, {"link", lien},           {"created_at", quand}};
}

} // namespace velk::service_local
