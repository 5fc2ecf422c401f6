/*
 * Runs an HTTPS server on a free loopback port whose answers a test scripts by adding routes, and
 * records the requests it takes in. Catch-all httplib handlers lead to traiter, which picks a
 * route, reads the body, notes the request and then lets the route answer. One mutex in Etat
 * guards routes, records, connection descriptors and the stop flag, and one condition variable
 * signals both new requests and the stop. Destruction raises that flag first, so that waiting
 * handlers return, then stops the server and shuts down its connections.
 */
#include "soutien/serveur_essai.hpp"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <iostream>
#include <mutex>
#include <optional>
#include <regex>
#include <set>
#include <stdexcept>
#include <thread>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <sys/socket.h>

namespace velk::soutien {

// An absent header gives an empty string, the same as one sent with no value.
std::string RequeteRecue::entete(const std::string& nom) const {
    auto it = entetes.find(nom);
    return it == entetes.end() ? std::string() : it->second;
}

namespace {

struct Route {
    std::string methode;
    std::regex motif;
    ServeurEssai::Gestionnaire gestionnaire;
    bool lecture_lente = false;
    std::chrono::milliseconds pause{};
    bool coupure = false;
};

int descripteur(const httplib::Request& req) {
    return req.ssl != nullptr ? SSL_get_fd(req.ssl) : -1;
}

// One thread per connection, made when it comes: a fixed pool large enough for the tests that
// hold many connections would cost more to start and stop than the tests themselves.
class FilParConnexion : public httplib::TaskQueue {
public:
    // Threads already finished are joined here, at the next connection, so the list does not grow
    // with each connection a long test makes.
    void enqueue(std::function<void()> fn) override {
        std::lock_guard v(verrou_);
        std::erase_if(fils_, [](Fil& f) {
            if (!f.fini->load()) {
                return false;
            }
            f.fil.join();
            return true;
        });
        // Shared by the thread and its list entry, because entries move when the vector grows or
        // is purged. It is set after fn returns, so a join on a finished entry has next to nothing
        // to wait for.
        auto fini = std::make_shared<std::atomic<bool>>(false);
        fils_.push_back(Fil{std::thread([fn = std::move(fn), fini] {
                                fn();
                                fini->store(true);
                            }),
                            fini});
    }
    void shutdown() override {
        std::vector<Fil> fils;
        {
            std::lock_guard v(verrou_);
            // Taking the list out first means the lock is not held during joins that may last.
            fils.swap(fils_);
        }
        for (auto& f : fils) {
            f.fil.join();
        }
    }

private:
    struct Fil {
        std::thread fil;
        std::shared_ptr<std::atomic<bool>> fini;
    };
    std::mutex verrou_;
    std::vector<Fil> fils_;
};

} // namespace

struct ServeurEssai::Etat {
    httplib::SSLServer serveur;
    int port = 0;
    std::thread fil;

    mutable std::mutex verrou;
    mutable std::condition_variable signal;
    bool arret = false;
    bool fini = false;
    std::vector<Route> routes;
    std::vector<RequeteRecue> recues;
    std::set<int> connexions;

    explicit Etat(const Certificat& c)
        : serveur([&c](SSL_CTX& ctx) { return charger_certificat(ctx, c); }) {}

    // True when the whole duration went by, false as soon as the server is stopping. A new request
    // also wakes the wait, but the predicate sends it back to sleep for the time left.
    bool patienter(std::chrono::milliseconds duree) const {
        std::unique_lock v(verrou);
        return !signal.wait_for(v, duree, [this] { return arret; });
    }

    void noter(RequeteRecue r) {
        std::lock_guard v(verrou);
        recues.push_back(std::move(r));
        signal.notify_all();
    }

    void traiter(const httplib::Request& req, httplib::Response& rep,
                 const httplib::ContentReader* lecteur) {
        RequeteRecue r;
        r.methode = req.method;
        r.chemin = req.path;
        r.entetes = req.headers;
        r.port_distant = req.remote_port;
        // The query is cut from the raw target: "/a?b=1" gives "b=1", and a target without "?"
        // leaves it empty.
        if (const auto q = req.target.find('?'); q != std::string::npos) {
            r.requete = req.target.substr(q + 1);
        }
        std::optional<Route> choisie;
        {
            std::lock_guard v(verrou);
            // Walked backwards so that the route added last wins: a test can override an earlier
            // answer by adding another for the same path.
            for (auto it = routes.rbegin(); it != routes.rend(); ++it) {
                std::smatch m;
                // The pattern must match the whole path: "/a" does not take "/a/b". With
                // "/p/([0-9]+)", "/p/7" gives captures[0] = "7", as group 0, the full match, is
                // skipped.
                if (it->methode == r.methode && std::regex_match(req.path, m, it->motif)) {
                    for (std::size_t i = 1; i < m.size(); ++i) {
                        r.captures.push_back(m[i].str());
                    }
                    // A copy, so that the handler runs without the lock and a route added
                    // meanwhile cannot invalidate it by moving the vector's contents.
                    choisie = *it;
                    break;
                }
            }
        }
        if (lecteur != nullptr) {
            // Pausing after each piece received slows the reading down, and a stop during a pause
            // ends it. The reply is the number of bytes counted; the request is noted when reading
            // ends, without its body.
            if (choisie && choisie->lecture_lente) {
                std::size_t total = 0;
                (*lecteur)([&](const char*, std::size_t n) {
                    total += n;
                    return patienter(choisie->pause);
                });
                rep.set_content(std::to_string(total), "text/plain");
                noter(std::move(r));
                return;
            }
            // The body is read even when no route matched, so the record of a request answered
            // with 404 still has it.
            const bool complet = (*lecteur)([&](const char* d, std::size_t n) {
                r.corps.append(d, n);
                return true;
            });
            if (!complet) {
                return; // the client gave up or broke off mid-body: no request was made
            }
        }
        // Noted before the route answers, so attendre_requetes also counts a request that is still
        // held in bloquer or about to be cut. It is a copy because the handler receives r
        // afterwards.
        noter(r);
        if (choisie && choisie->coupure) {
            // The client then sees the connection end with no reply at all.
            if (const int fd = descripteur(req); fd >= 0) {
                ::shutdown(fd, SHUT_RDWR);
            }
            return;
        }
        if (!choisie) {
            rep.status = 404;
            rep.set_content("pas de route", "text/plain");
            return;
        }
        choisie->gestionnaire(r, rep);
    }

    // Idle keep-alive connections hold a server thread until they time out; closing them at
    // the end lets the server stop at once. Only sockets still bound to this server's port
    // are touched, in case a descriptor was closed and reused meanwhile.
    void fermer_connexions() {
        std::set<int> fds;
        {
            std::lock_guard v(verrou);
            fds = connexions;
        }
        // Descriptors are added to the set but not taken out when a connection ends, hence the
        // check on the port. shutdown wakes a thread blocked on the socket while leaving the
        // descriptor for httplib to close.
        for (const int fd : fds) {
            sockaddr_in adresse{};
            socklen_t longueur = sizeof adresse;
            if (::getsockname(fd, reinterpret_cast<sockaddr*>(&adresse), &longueur) == 0 &&
                adresse.sin_family == AF_INET && ntohs(adresse.sin_port) == port) {
                ::shutdown(fd, SHUT_RDWR);
            }
        }
    }
};

ServeurEssai::ServeurEssai() : ServeurEssai(AutoriteEssai::certificat_local()) {}

ServeurEssai::ServeurEssai(const Certificat& certificat)
    : etat_(std::make_unique<Etat>(certificat)) {
    auto& e = *etat_;
    if (!e.serveur.is_valid()) {
        throw std::runtime_error("serveur d'essai : certificat refusé");
    }
    e.serveur.new_task_queue = [] { return new FilParConnexion; };
    e.serveur.set_tcp_nodelay(true);
    e.serveur.set_keep_alive_timeout(5);
    // A loaded test machine may hold a client back for seconds between its connection and its
    // first bytes; httplib's 5 s would drop it.
    e.serveur.set_read_timeout(10);
    e.serveur.set_write_timeout(10);
    // Runs before routing for each request, so a kept-alive connection comes by several times; the
    // set holds its descriptor once. Unhandled lets the request go on to its handler.
    e.serveur.set_pre_routing_handler([this](const httplib::Request& req, httplib::Response&) {
        if (const int fd = descripteur(req); fd >= 0) {
            std::lock_guard v(etat_->verrou);
            etat_->connexions.insert(fd);
        }
        return httplib::Server::HandlerResponse::Unhandled;
    });
    auto simple = [this](const httplib::Request& req, httplib::Response& rep) {
        etat_->traiter(req, rep, nullptr);
    };
    // Taking a content reader leaves the body unread until traiter asks for it, which is what
    // makes slow reading possible.
    auto avec_corps = [this](const httplib::Request& req, httplib::Response& rep,
                             const httplib::ContentReader& lecteur) {
        etat_->traiter(req, rep, &lecteur);
    };
    // httplib sees only catch-all patterns; the real choice is made in traiter, so routes can be
    // added while the server runs.
    e.serveur.Get(".*", simple);
    e.serveur.Options(".*", simple);
    e.serveur.Post(".*", avec_corps);
    e.serveur.Put(".*", avec_corps);
    e.serveur.Patch(".*", avec_corps);
    e.serveur.Delete(".*", avec_corps);

    e.port = e.serveur.bind_to_any_port("127.0.0.1");
    if (e.port <= 0) {
        throw std::runtime_error("serveur d'essai : pas de port libre");
    }
    // listen_after_bind returns once the connection threads have been joined, so `fini` means that
    // no handler is still running.
    e.fil = std::thread([&e] {
        e.serveur.listen_after_bind();
        std::lock_guard v(e.verrou);
        e.fini = true;
        e.signal.notify_all();
    });
    const auto limite = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    // Returning before the accept loop runs would let the server be used, or stopped, too early.
    while (!e.serveur.is_running() && std::chrono::steady_clock::now() < limite) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    if (!e.serveur.is_running()) {
        throw std::runtime_error("serveur d'essai : n'écoute pas");
    }
}

ServeurEssai::~ServeurEssai() {
    auto& e = *etat_;
    {
        std::lock_guard v(e.verrou);
        // Must come before stop(): handlers waiting in bloquer or patienter leave only when they
        // see this flag, and the listening thread waits for them.
        e.arret = true;
        e.signal.notify_all();
    }
    e.serveur.stop();
    e.fermer_connexions();
    std::unique_lock v(e.verrou);
    // A join has no time limit, so the end is awaited through `fini` first, and the join follows
    // only when it is known to be short.
    if (e.signal.wait_for(v, std::chrono::seconds(15), [&e] { return e.fini; })) {
        v.unlock();
        e.fil.join();
        return;
    }
    v.unlock();
    // A handler that ignores the stop would hang the whole test run: leave it behind.
    std::cerr << "serveur d'essai : des fils ne se sont pas arrêtés ; abandonnés\n";
    e.fil.detach();
    // Given up on purpose without being freed: the threads left behind still use the server, mutex
    // and routes it holds.
    static_cast<void>(etat_.release());
}

int ServeurEssai::port() const {
    return etat_->port;
}

std::string ServeurEssai::adresse(std::string_view chemin) const {
    return "https://127.0.0.1:" + std::to_string(etat_->port) + std::string(chemin);
}

void ServeurEssai::route(std::string methode, std::string motif, Gestionnaire gestionnaire) {
    std::lock_guard v(etat_->verrou);
    etat_->routes.push_back(Route{std::move(methode), std::regex(motif), std::move(gestionnaire)});
}

void ServeurEssai::repondre(std::string methode, std::string motif, int statut, std::string corps,
                            httplib::Headers entetes) {
    route(std::move(methode), std::move(motif),
          [statut, corps = std::move(corps), entetes = std::move(entetes)](const RequeteRecue&,
                                                                           httplib::Response& rep) {
              // Left unset, httplib answers a Range request with 206 and the slice asked for.
              if (statut != 200) {
                  rep.status = statut;
              }
              for (const auto& [n, v] : entetes) {
                  rep.set_header(n, v);
              }
              if (!corps.empty()) {
                  // set_content needs a type of its own, so the one given in `entetes` is looked
                  // up again. An empty body skips this and sends the headers alone.
                  auto type = entetes.find("Content-Type");
                  rep.set_content(corps, type == entetes.end() ? "application/octet-stream"
                                                               : type->second.c_str());
              }
          });
}

void ServeurEssai::bloquer(std::string methode, std::string motif) {
    route(std::move(methode), std::move(motif),
          [e = etat_.get()](const RequeteRecue&, httplib::Response& rep) {
              std::unique_lock v(e->verrou);
              // The wait releases the mutex, so other requests go on being served while this one
              // hangs until the server stops.
              e->signal.wait(v, [e] { return e->arret; });
              rep.status = 503;
          });
}

void ServeurEssai::ruisseler(std::string methode, std::string motif, std::string donnees,
                             std::chrono::milliseconds intervalle) {
    route(std::move(methode), std::move(motif),
          [e = etat_.get(), donnees = std::move(donnees), intervalle](const RequeteRecue&,
                                                                      httplib::Response& rep) {
              rep.set_chunked_content_provider(
                  "application/octet-stream",
                  [e, donnees, intervalle](std::size_t deja, httplib::DataSink& puits) {
                      // `deja` is the count of bytes already sent. With "abc" and 100 ms, "a"
                      // leaves at once, "b" and "c" after 100 ms each, and the call with 3 ends
                      // the body.
                      if (deja >= donnees.size()) {
                          puits.done();
                          return true;
                      }
                      // The first byte goes with the headers, which httplib holds back
                      // until the body starts.
                      if (deja > 0 && !e->patienter(intervalle)) {
                          // The server is stopping: the body is broken off there.
                          return false;
                      }
                      return puits.write(donnees.data() + deja, 1);
                  });
          });
}

void ServeurEssai::couper(std::string methode, std::string motif) {
    std::lock_guard v(etat_->verrou);
    // No handler is needed, since traiter returns before calling one when `coupure` is set.
    Route r{std::move(methode), std::regex(motif), nullptr};
    r.coupure = true;
    etat_->routes.push_back(std::move(r));
}

void ServeurEssai::lire_lentement(std::string methode, std::string motif,
                                  std::chrono::milliseconds pause) {
    std::lock_guard v(etat_->verrou);
    Route r{std::move(methode), std::regex(motif), nullptr};
    r.lecture_lente = true;
    // Applied per piece of body received, not per byte, so the total time depends on how the body
    // is split up.
    r.pause = pause;
    etat_->routes.push_back(std::move(r));
}

std::vector<RequeteRecue> ServeurEssai::requetes() const {
    std::lock_guard v(etat_->verrou);
    return etat_->recues;
}

bool ServeurEssai::attendre_requetes(std::size_t n, std::chrono::milliseconds limite) const {
    std::unique_lock v(etat_->verrou);
    // Counts all requests since the server started, not since this call: after 3 earlier ones,
    // waiting for one more takes n = 4. Returns at once if enough have already come.
    return etat_->signal.wait_for(v, limite, [&] { return etat_->recues.size() >= n; });
}

bool ServeurEssai::patienter(std::chrono::milliseconds duree) const {
    return etat_->patienter(duree);
}

} // namespace velk::soutien
