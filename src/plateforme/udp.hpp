#pragma once
// A UDP socket of one peer: bound to a local address, connected to the peer, one datagram per
// send or read. The link with Ableton Live runs over it, and over a scripted double in tests.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string_view>

namespace velk::plateforme {

class SocketUdp {
public:
    virtual ~SocketUdp() = default;

    // Resolves `hote` (a numeric address) with `port` and binds to the first resulting address
    // that takes it. False when none does.
    virtual bool lier(std::string_view hote, std::uint16_t port) = 0;
    // Fixes the peer: sends go to it, and datagrams from anyone else are no longer delivered
    // (those already waiting are dropped too). False when it cannot be done.
    virtual bool connecter(std::string_view hote, std::uint16_t port) = 0;
    // Sends one datagram to the peer; false when the system refused it.
    virtual bool envoyer(std::span<const std::uint8_t> octets) = 0;
    // Waits at most `delai` (whole milliseconds, rounded up) for one datagram and copies it into
    // `tampon` (cut to its size). Its length, or nothing on a time-out or an error.
    virtual std::optional<std::size_t> recevoir(std::span<std::uint8_t> tampon,
                                                std::chrono::microseconds delai) = 0;
};

// A socket of the system, not bound yet.
std::unique_ptr<SocketUdp> creer_socket_udp();

} // namespace velk::plateforme
