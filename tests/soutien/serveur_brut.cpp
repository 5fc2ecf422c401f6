/*
 * Serves TLS clients one at a time from a single thread on a loopback port, sending a reply built
 * once and keeping the raw head of each request that arrives whole. The constructor prepares the
 * certificate context, the reply and the listening socket, then starts the thread; boucle accepts
 * connections and servir handles each to its end. Once the thread runs, only the stop flag and the
 * list of heads change, the first being atomic and the second guarded by verrou.
 */
#include "soutien/serveur_brut.hpp"

#include <atomic>
#include <cctype>
#include <mutex>
#include <stdexcept>
#include <thread>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "soutien/autorite_essai.hpp"

namespace velk::soutien {

namespace {

void verifier(bool ok, const char* etape) {
    if (!ok) {
        throw std::runtime_error(std::string("serveur brut : ") + etape);
    }
}

// The caller owns the returned context. On a refused certificate it is freed first, because
// verifier leaves by throwing.
SSL_CTX* contexte_tls(const Certificat& certificat) {
    SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
    verifier(ctx != nullptr, "SSL_CTX_new");
    if (!charger_certificat(*ctx, certificat)) {
        SSL_CTX_free(ctx);
        verifier(false, "certificat refusé");
    }
    return ctx;
}

// The value of Content-Length in a head, 0 without one.
std::size_t longueur_du_corps(std::string_view tete) {
    std::string minuscule(tete);
    for (char& c : minuscule) {
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
    // The leading line break keeps a name that merely ends the same way, such as X-Content-Length,
    // from matching.
    const auto champ = minuscule.find("\r\ncontent-length:");
    if (champ == std::string::npos) {
        return 0;
    }
    // 17 is the length of the searched text: 2 for the line break and 15 for "content-length:".
    // stoull skips the space that follows and stops at the first non-digit.
    return std::stoull(minuscule.substr(champ + 17));
}

} // namespace

struct ServeurBrut::Etat {
    SSL_CTX* ctx = nullptr;
    int ecoute = -1;
    int port = 0;
    std::string reponse;
    std::atomic<bool> arret{false};
    std::thread fil;
    mutable std::mutex verrou;
    std::vector<std::string> tetes;

    void servir(int fd) {
        // A client that stalls never holds the server for long.
        timeval limite{10, 0};
        ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limite, sizeof limite);
        SSL* ssl = SSL_new(ctx);
        SSL_set_fd(ssl, fd);
        if (SSL_accept(ssl) == 1) {
            std::string recu;
            char tampon[65536];
            std::size_t fin_tete = std::string::npos;
            std::size_t attendu = 0;
            for (;;) {
                // The 4 counts the blank line's bytes: a head ending at offset 100 with a body of
                // 20 is complete at 124 bytes.
                if (fin_tete != std::string::npos && recu.size() >= fin_tete + 4 + attendu) {
                    break;
                }
                const int n = SSL_read(ssl, tampon, sizeof tampon);
                if (n <= 0) {
                    break;
                }
                recu.append(tampon, static_cast<std::size_t>(n));
                if (fin_tete == std::string::npos) {
                    // Searching all that has come so far finds a blank line split between two
                    // reads.
                    fin_tete = recu.find("\r\n\r\n");
                    if (fin_tete != std::string::npos) {
                        attendu = longueur_du_corps(std::string_view(recu).substr(0, fin_tete));
                    }
                }
            }
            // A client that broke off or stalled partway is neither recorded nor answered.
            if (fin_tete != std::string::npos && recu.size() >= fin_tete + 4 + attendu) {
                {
                    // Recorded before the reply goes out, so a client holding its reply finds its
                    // own head in tetes().
                    std::lock_guard v(verrou);
                    tetes.push_back(recu.substr(0, fin_tete));
                }
                SSL_write(ssl, reponse.data(), static_cast<int>(reponse.size()));
            }
            SSL_shutdown(ssl);
        }
        SSL_free(ssl);
        ::close(fd);
    }

    void boucle() {
        while (!arret.load()) {
            pollfd p{ecoute, POLLIN, 0};
            // The 50 ms limit lets an idle loop notice arret soon after it is set.
            if (::poll(&p, 1, 50) <= 0) {
                continue;
            }
            const int fd = ::accept(ecoute, nullptr, nullptr);
            if (fd >= 0) {
                servir(fd);
            }
        }
    }
};

ServeurBrut::ServeurBrut(int statut, std::string type, std::string corps,
                         std::optional<Certificat> certificat)
    : etat_(std::make_unique<Etat>()) {
    auto& e = *etat_;
    e.ctx = contexte_tls(certificat ? *certificat : AutoriteEssai::certificat_local());
    e.reponse = "HTTP/1.1 " + std::to_string(statut) + " Reponse\r\nContent-Type: " + type +
                "\r\nContent-Length: " + std::to_string(corps.size()) +
                "\r\nConnection: close\r\n\r\n" + corps;
    e.ecoute = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    verifier(e.ecoute >= 0, "socket");
    // The port stays 0, so the system picks a free one, which getsockname reads back below.
    sockaddr_in adresse{};
    adresse.sin_family = AF_INET;
    adresse.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    verifier(::bind(e.ecoute, reinterpret_cast<sockaddr*>(&adresse), sizeof adresse) == 0, "bind");
    verifier(::listen(e.ecoute, 16) == 0, "listen");
    socklen_t longueur = sizeof adresse;
    ::getsockname(e.ecoute, reinterpret_cast<sockaddr*>(&adresse), &longueur);
    e.port = ntohs(adresse.sin_port);
    // Started last, since the thread reads the context, socket and reply without a lock.
    e.fil = std::thread([&e] { e.boucle(); });
}

ServeurBrut::~ServeurBrut() {
    etat_->arret = true;
    // The thread uses the socket and the context, so both outlive it. A connection being served
    // delays this join until servir returns.
    etat_->fil.join();
    ::close(etat_->ecoute);
    SSL_CTX_free(etat_->ctx);
}

int ServeurBrut::port() const {
    return etat_->port;
}

std::string ServeurBrut::adresse(std::string_view chemin) const {
    return "https://localhost:" + std::to_string(etat_->port) + std::string(chemin);
}

std::vector<std::string> ServeurBrut::tetes() const {
    std::lock_guard v(etat_->verrou);
    return etat_->tetes;
}

} // namespace velk::soutien
