#pragma once
// A scripted realtime server: TLS WebSocket on 127.0.0.1 that answers the channel join and,
// unless told otherwise, every heartbeat, keeps every text message it received, and sends,
// pings or closes when the test says so. For the listener's fault cases: silence, a refused
// join, a stalled handshake, a certificate for another host.

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "soutien/autorite_essai.hpp"

namespace velk::soutien {

struct OptionsTempsReel {
    bool refuser_rejoindre = false;
    bool repondre_battements = true;
    // TCP accepted, then nothing: the secure handshake never completes.
    bool bloquer_poignee = false;
    // Default: the principal test authority's certificate for localhost and *.localhost.
    std::optional<Certificat> certificat;
};

class ServeurTempsReel {
public:
    explicit ServeurTempsReel(OptionsTempsReel options = {});
    ~ServeurTempsReel();
    ServeurTempsReel(const ServeurTempsReel&) = delete;
    ServeurTempsReel& operator=(const ServeurTempsReel&) = delete;

    int port() const;
    // Text messages received, all connections, in order.
    std::vector<std::string> recus() const;
    bool attendre_recus(std::size_t nombre,
                        std::chrono::milliseconds limite = std::chrono::seconds(10)) const;
    // Messages written to the client, replies included.
    std::size_t envoyes() const;
    bool attendre_envoyes(std::size_t nombre,
                          std::chrono::milliseconds limite = std::chrono::seconds(10)) const;
    // The upgrade requests' heads as received (request line and header fields).
    std::vector<std::string> tetes() const;
    std::size_t connexions() const;

    void regler_battements(bool repondre);
    // To the last connection.
    void envoyer(std::string texte);
    void envoyer_ping();
    void fermer();

    struct Etat;

private:
    std::shared_ptr<Etat> etat_;
};

} // namespace velk::soutien
