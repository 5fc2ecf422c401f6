#pragma once
// A small model of the service's upload side on the fake HTTPS server: the quota and attachment
// procedures of the database, the single-request route, the chunk route with its uploads, and
// a chunk store reached through signed addresses. Scripts let a test refuse or bend one reply.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "envois/envois.hpp"
#include "service/config.hpp"
#include "service/outils_service.hpp"
#include "soutien/empreinte_essai.hpp"
#include "soutien/serveur_essai.hpp"

namespace velk::essais_envois {

using namespace std::chrono_literals;
using essais_service::AppliService;

using soutien::sha256;

struct Televersement {
    std::string chemin;
    std::uint64_t octets = 0;
    std::uint64_t taille_morceau = 0;
    std::map<std::uint64_t, std::string> morceaux;
};

class ServiceEnvois {
public:
    // What a test may change in a reply: the request's JSON and the reply about to go.
    using Retouche = std::function<void(const nlohmann::json& demande, nlohmann::json& reponse,
                                        httplib::Response& brute)>;

    ServiceEnvois();
    ~ServiceEnvois();

    // An application whose site and database are this server, signed in as project "abc".
    soutien::OptionsAppliEssai options() const;
    static void connecter(AppliService& essai, const std::string& jeton);

    std::vector<std::string> actions();
    // The bytes the storage holds for the finished upload of that path.
    std::string assemble(const std::string& chemin);

    soutien::ServeurEssai serveur;
    std::mutex verrou;
    std::string quota = R"({"ok":true})";
    std::uint64_t taille_morceau = 4 * 1024 * 1024;
    std::map<std::string, std::string> simples;
    std::vector<std::function<void(httplib::Response&)>> refus_simples;
    std::vector<nlohmann::json> rattachements;
    std::map<std::string, Televersement> televersements;
    std::map<std::string, bool> termines;
    std::vector<std::uint64_t> puts;
    std::function<bool(std::uint64_t)> refus_put; // once
    std::function<void(std::uint64_t)> apres_put; // runs outside the lock
    std::map<std::string, Retouche> retouches;    // by action, once

private:
    void morceaux_route(const soutien::RequeteRecue& q, httplib::Response& r);

    std::vector<std::string> actions_;
};

} // namespace velk::essais_envois
