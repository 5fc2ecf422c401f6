#pragma once
// An HTTPS server on 127.0.0.1 that keeps each request's head as the raw bytes that came, for
// the checks that the fake server's decoding of header values would hide (httplib turns "%20"
// back into a space). Every request gets the same reply; connections are closed after it.

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "soutien/autorite_essai.hpp"

namespace velk::soutien {

class ServeurBrut {
public:
    // Serves with the principal test authority's certificate for localhost and 127.0.0.1, or
    // with `certificat` (a host under "localhost" needs its own name: no wildcard covers it).
    ServeurBrut(int statut, std::string type, std::string corps,
                std::optional<Certificat> certificat = std::nullopt);
    ~ServeurBrut();
    ServeurBrut(const ServeurBrut&) = delete;
    ServeurBrut& operator=(const ServeurBrut&) = delete;

    int port() const;
    // "https://localhost:<port>" followed by `chemin`.
    std::string adresse(std::string_view chemin = "") const;
    // The request line and header fields of each request read whole, up to the blank line.
    std::vector<std::string> tetes() const;

    struct Etat;

private:
    std::unique_ptr<Etat> etat_;
};

} // namespace velk::soutien
