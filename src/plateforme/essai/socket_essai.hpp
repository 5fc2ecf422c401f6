#pragma once
// A UDP socket that reads from a script instead of the network and records what it is asked.

#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "plateforme/udp.hpp"

namespace velk::plateforme::essai {

class SocketEssai : public SocketUdp {
public:
    using Octets = std::vector<std::uint8_t>;
    using Adresse = std::pair<std::string, std::uint16_t>;

    bool lier(std::string_view hote, std::uint16_t port) override;
    bool connecter(std::string_view hote, std::uint16_t port) override;
    bool envoyer(std::span<const std::uint8_t> octets) override;
    // The script's next step: a datagram (after its wait), or a time-out that lasted the step's
    // silence. With the script empty, a time-out that lasts the delay asked for.
    std::optional<std::size_t> recevoir(std::span<std::uint8_t> tampon,
                                        std::chrono::microseconds delai) override;

    // Steps appended to the script, read in order: a datagram that comes after `attente`, a
    // read that times out after `duree`.
    void ajouter(Octets datagramme, std::chrono::microseconds attente = {});
    void ajouter_silence(std::chrono::microseconds duree);
    // Called, without the double's lock, on every read that waited, with how long (a test
    // moves its hand-moved clock there), and on every send once it is recorded (a test answers
    // there).
    void quand_attente(std::function<void(std::chrono::microseconds)> rappel);
    void quand_envoi(std::function<void(const Octets&)> rappel);
    // Binding (and so connecting) fails while set.
    void refuser_liaison(bool refus);

    std::vector<Octets> envois() const;
    std::vector<Adresse> liaisons() const;
    std::vector<Adresse> connexions() const;
    std::size_t lectures() const;

private:
    mutable std::mutex m_;
    struct Pas {
        std::optional<Octets> datagramme; // nothing: a time-out
        std::chrono::microseconds attente{};
    };
    std::deque<Pas> script_;
    std::function<void(std::chrono::microseconds)> quand_attente_;
    std::function<void(const Octets&)> quand_envoi_;
    bool refus_ = false;
    bool lie_ = false;
    std::vector<Octets> envois_;
    std::vector<Adresse> liaisons_;
    std::vector<Adresse> connexions_;
    std::size_t lectures_ = 0;
};

} // namespace velk::plateforme::essai
