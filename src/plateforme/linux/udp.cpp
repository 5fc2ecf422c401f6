/*
 * Implements the UDP socket interface over POSIX sockets. Addresses are resolved from numeric
 * text, and each candidate is tried in turn until one works. A socket must be bound before it can
 * be connected, and sending relies on the peer set by that connect. The descriptor is owned by the
 * object, which closes it on rebinding and on destruction.
 */
#include "plateforme/udp.hpp"

#include <cerrno>
#include <string>

#include <netdb.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

namespace velk::plateforme {

namespace {

// Frees a getaddrinfo list however the caller leaves.
struct Adresses {
    addrinfo* liste = nullptr;
    Adresses() = default;
    // A copy would free the same list twice.
    Adresses(const Adresses&) = delete;
    Adresses& operator=(const Adresses&) = delete;
    ~Adresses() {
        if (liste) {
            freeaddrinfo(liste);
        }
    }
};

bool resoudre(std::string_view hote, std::uint16_t port, Adresses& adresses) {
    addrinfo indices{};
    indices.ai_family = AF_UNSPEC;
    indices.ai_socktype = SOCK_DGRAM;
    // Numeric host and port only: a host name fails here instead of waiting on a name lookup.
    indices.ai_flags = AI_NUMERICHOST | AI_NUMERICSERV;
    // getaddrinfo needs a terminated string, which a string_view does not promise.
    const std::string h(hote);
    const std::string p = std::to_string(port);
    return getaddrinfo(h.c_str(), p.c_str(), &indices, &adresses.liste) == 0;
}

class SocketPosix final : public SocketUdp {
public:
    SocketPosix() = default;
    SocketPosix(const SocketPosix&) = delete;
    SocketPosix& operator=(const SocketPosix&) = delete;
    ~SocketPosix() override { fermer(); }

    bool lier(std::string_view hote, std::uint16_t port) override {
        // The former socket goes first, so a failed call leaves the object unbound.
        fermer();
        Adresses adresses;
        if (!resoudre(hote, port, adresses)) {
            return false;
        }
        for (const addrinfo* a = adresses.liste; a; a = a->ai_next) {
            const int fd = ::socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC, a->ai_protocol);
            if (fd < 0) {
                continue;
            }
            if (::bind(fd, a->ai_addr, a->ai_addrlen) == 0) {
                fd_ = fd;
                return true;
            }
            ::close(fd);
        }
        return false;
    }

    bool connecter(std::string_view hote, std::uint16_t port) override {
        Adresses adresses;
        // Needs an earlier successful `lier`; the peer is set on that same descriptor.
        if (fd_ < 0 || !resoudre(hote, port, adresses)) {
            return false;
        }
        for (const addrinfo* a = adresses.liste; a; a = a->ai_next) {
            if (::connect(fd_, a->ai_addr, a->ai_addrlen) == 0) {
                // What came from others between the bind and the connect is still queued.
                char rien[1];
                // One byte is enough: a datagram read into a short buffer loses its remainder, so
                // each call discards a whole one. MSG_DONTWAIT ends the loop once the queue is
                // empty.
                while (::recv(fd_, rien, sizeof rien, MSG_DONTWAIT) >= 0 || errno == EINTR) {
                }
                return true;
            }
        }
        return false;
    }

    bool envoyer(std::span<const std::uint8_t> octets) override {
        // An empty span sends an empty datagram, hence success from 0 upwards.
        return fd_ >= 0 && ::send(fd_, octets.data(), octets.size(), MSG_NOSIGNAL) >= 0;
    }

    // Gives nothing on a time-out as on an error; 0 is an empty datagram. A datagram longer than
    // `tampon` is cut to its size.
    std::optional<std::size_t> recevoir(std::span<std::uint8_t> tampon,
                                        std::chrono::microseconds delai) override {
        if (fd_ < 0) {
            return std::nullopt;
        }
        // The time-out is set in whole milliseconds, rounded up; 0 would mean "for ever".
        auto ms = std::chrono::ceil<std::chrono::milliseconds>(delai).count();
        if (ms < 1) {
            ms = 1;
        }
        // Spares a system call while the delay stays the same.
        if (ms != delai_ms_) {
            // 1500 µs becomes 2 ms, so {0, 2000}; 2500 ms gives {2, 500000}.
            const timeval tv{static_cast<time_t>(ms / 1000),
                             static_cast<suseconds_t>((ms % 1000) * 1000)};
            // A failure leaves the former time-out in place.
            if (::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv) == 0) {
                delai_ms_ = ms;
            }
        }
        const ssize_t n = ::recv(fd_, tampon.data(), tampon.size(), 0);
        if (n < 0) {
            return std::nullopt;
        }
        return static_cast<std::size_t>(n);
    }

private:
    void fermer() {
        if (fd_ >= 0) {
            ::close(fd_);
            fd_ = -1;
            // A new socket has no time-out: forgetting the old value makes the next `recevoir` set
            // it again.
            delai_ms_ = -1;
        }
    }

    int fd_ = -1;
    // Time-out now set on `fd_`, in milliseconds; -1 when none has been set.
    long long delai_ms_ = -1;
};

} // namespace

std::unique_ptr<SocketUdp> creer_socket_udp() {
    return std::make_unique<SocketPosix>();
}

} // namespace velk::plateforme
