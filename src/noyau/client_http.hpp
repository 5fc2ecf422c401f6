#pragma once
// The program's one HTTP client, built on first use and kept until the process ends.

#include <mutex>
#include <source_location>

#include "socle/http.hpp"
#include "socle/resultat.hpp"

namespace velk::main {

// Builds a client with the program's settings: user agent "VELKDesktop/" and the version, the
// client's time limits, and the extra root certificate named by VELK_CA when it is set.
Resultat<socle::http::Client> creer_client_http();

// A process-wide client built once even when many threads ask at the same moment. A failed build
// keeps nothing, so that the next caller tries again.
class ClientPartage {
public:
    using Fabrique = Resultat<socle::http::Client> (*)();
    constexpr explicit ClientPartage(Fabrique fabrique) : fabrique_(fabrique) {}
    ~ClientPartage() { delete client_; }
    ClientPartage(const ClientPartage&) = delete;
    ClientPartage& operator=(const ClientPartage&) = delete;

    // The client, or "client HTTP : <cause>" when it cannot be built.
    Resultat<socle::http::Client> obtenir();

private:
    Fabrique fabrique_;
    std::mutex verrou_;
    // Handles copied out keep the pool alive past this slot, so tasks still running at exit
    // never lose it.
    socle::http::Client* client_ = nullptr;
};

inline constinit ClientPartage CLIENT_HTTP{&creer_client_http};

// A handle on CLIENT_HTTP; copies are cheap and share its pool. When the client cannot be built
// the caller stops here with that failure (a socle::Faute placed at `lieu`), as a task does
// when the first thing it needs is missing.
socle::http::Client client_http(std::source_location lieu = std::source_location::current());

} // namespace velk::main
