#pragma once
// A fake HTTPS server on 127.0.0.1 for the tests: scripted routes, recorded requests, and the
// replies that are hard to get from a real server (one that never comes, one that trickles, a
// connection cut without a word).

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <httplib.h>

#include "soutien/autorite_essai.hpp"

namespace velk::soutien {

struct RequeteRecue {
    std::string methode;
    std::string chemin;       // decoded path
    std::string requete;      // the query as sent, without "?"
    httplib::Headers entetes; // httplib has already decoded %XX sequences in the values
    std::string corps;
    std::vector<std::string> captures; // groups of the matching route's pattern
    int port_distant = 0;              // the client's port: tells connections apart

    // The first value of a header, or "" when it is missing.
    std::string entete(const std::string& nom) const;
};

class ServeurEssai {
public:
    using Gestionnaire = std::function<void(const RequeteRecue&, httplib::Response&)>;

    // Serves with the principal test authority's certificate for localhost and 127.0.0.1.
    ServeurEssai();
    explicit ServeurEssai(const Certificat& certificat);
    // Releases every waiting reply, stops, and waits a bounded time for its threads.
    ~ServeurEssai();
    ServeurEssai(const ServeurEssai&) = delete;
    ServeurEssai& operator=(const ServeurEssai&) = delete;

    int port() const;
    // "https://127.0.0.1:<port>" followed by `chemin`.
    std::string adresse(std::string_view chemin = "") const;

    // Routes: `motif` is a regular expression over the whole decoded path; among the routes
    // that match a request, the one added last answers. Unmatched requests get 404.
    void route(std::string methode, std::string motif, Gestionnaire gestionnaire);
    // With status 200, a request with a Range header gets 206 and the slice asked for.
    void repondre(std::string methode, std::string motif, int statut, std::string corps = {},
                  httplib::Headers entetes = {});
    // Accepts the request and never answers, until the server stops.
    void bloquer(std::string methode, std::string motif);
    // Answers 200 at once with the first byte of `donnees`, then sends the rest chunked, one
    // byte every `intervalle`.
    void ruisseler(std::string methode, std::string motif, std::string donnees,
                   std::chrono::milliseconds intervalle);
    // Closes the connection without any reply once the request has been read.
    void couper(std::string methode, std::string motif);
    // Reads the body pausing `pause` after each block received, then answers 200 with the byte
    // count. The body is not recorded.
    void lire_lentement(std::string methode, std::string motif, std::chrono::milliseconds pause);

    std::vector<RequeteRecue> requetes() const;
    // Waits until `n` requests were received, at most `limite`.
    bool attendre_requetes(std::size_t n, std::chrono::milliseconds limite) const;
    // Sleeps `duree` unless the server stops first (then gives false). For handlers.
    bool patienter(std::chrono::milliseconds duree) const;

    struct Etat;

private:
    std::unique_ptr<Etat> etat_;
};

} // namespace velk::soutien
