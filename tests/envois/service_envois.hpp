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

    ServiceEnvois()
        : serveur(soutien::AutoriteEssai::principale().emettre({"localhost", "abc.localhost"},
                                                               {"127.0.0.1"})) {
        serveur.route("POST", "/rest/v1/rpc/depot_autorise",
                      [this](const soutien::RequeteRecue&, httplib::Response& r) {
                          std::lock_guard v(verrou);
                          r.set_content(quota, "application/json");
                      });
        serveur.route("POST", "/rest/v1/rpc/register_file",
                      [this](const soutien::RequeteRecue& q, httplib::Response& r) {
                          std::lock_guard v(verrou);
                          rattachements.push_back(nlohmann::json::parse(q.corps));
                          r.set_content(R"({"id":"fichier-1"})", "application/json");
                      });
        serveur.route(
            "POST", "/api/depot/([^/]+)",
            [this](const soutien::RequeteRecue& q, httplib::Response& r) {
                std::lock_guard v(verrou);
                if (!refus_simples.empty()) {
                    auto refus = refus_simples.front();
                    refus_simples.erase(refus_simples.begin());
                    refus(r);
                    return;
                }
                simples[q.entete("x-nom-fichier")] = q.corps;
                r.set_content(
                    nlohmann::json{{"chemin", "depots/" + q.entete("x-nom-fichier")}}.dump(),
                    "application/json");
            });
        serveur.route(
            "POST", "/api/depot-morceaux",
            [this](const soutien::RequeteRecue& q, httplib::Response& r) { morceaux_route(q, r); });
        serveur.route("PUT", "/r2/([^/]+)/([0-9]+)",
                      [this](const soutien::RequeteRecue& q, httplib::Response& r) {
                          std::function<void(std::uint64_t)> apres;
                          {
                              std::lock_guard v(verrou);
                              const auto n = std::stoull(q.captures.at(1));
                              puts.push_back(n);
                              if (refus_put && refus_put(n)) {
                                  refus_put = {};
                                  r.status = 500;
                                  return;
                              }
                              televersements[q.captures.at(0)].morceaux[n] = q.corps;
                              apres = apres_put;
                          }
                          if (apres) {
                              apres(std::stoull(q.captures.at(1)));
                          }
                      });
    }

    // An application whose site and database are this server, signed in as project "abc".
    soutien::OptionsAppliEssai options() const {
        auto o = essais_service::options_site(fmt::format("https://localhost:{}", serveur.port()));
        o.reglages.domaine_base = fmt::format("localhost:{}", serveur.port());
        return o;
    }
    static void connecter(AppliService& essai, const std::string& jeton) {
        essai.coquille.ajouter_cookie(essais_service::cookie(
            "sb-abc-auth-token", essais_service::valeur_session(jeton), "localhost"));
        std::lock_guard v(essai.appli.etat<config::Cle>().verrou);
        essai.appli.etat<config::Cle>().paire = config::CleGardee{"abc", "cle-publique"};
    }

    std::vector<std::string> actions() {
        std::lock_guard v(verrou);
        return actions_;
    }
    // The bytes the storage holds for the finished upload of that path.
    std::string assemble(const std::string& chemin) {
        std::lock_guard v(verrou);
        for (auto& [id, t] : televersements) {
            if (t.chemin == chemin && termines.contains(id)) {
                std::string tout;
                for (auto& [n, octets] : t.morceaux) {
                    tout += octets;
                }
                return tout;
            }
        }
        return {};
    }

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
    void morceaux_route(const soutien::RequeteRecue& q, httplib::Response& r) {
        std::lock_guard v(verrou);
        const auto demande = nlohmann::json::parse(q.corps);
        const std::string action = demande.at("action");
        actions_.push_back(action);
        nlohmann::json reponse = nlohmann::json::object();
        if (action == "ouvrir") {
            const auto id = fmt::format("envoi-{}", televersements.size() + 1);
            auto& t = televersements[id];
            t.chemin = fmt::format("r2/{}/{}", id, demande.at("nom").get<std::string>());
            t.octets = demande.at("octets");
            t.taille_morceau = taille_morceau;
            reponse = {{"chemin", t.chemin}, {"envoiId", id}, {"tailleMorceau", taille_morceau}};
        } else {
            const std::string id = demande.at("envoiId");
            auto& t = televersements.at(id);
            if (action == "recus") {
                reponse["recus"] = nlohmann::json::array();
                for (auto& [n, octets] : t.morceaux) {
                    reponse["recus"].push_back({{"numero", n}, {"octets", octets.size()}});
                }
            } else if (action == "morceaux") {
                reponse["urls"] = nlohmann::json::array();
                for (const auto& n : demande.at("numeros")) {
                    reponse["urls"].push_back(
                        {{"numero", n},
                         {"url", serveur.adresse(
                                     fmt::format("/r2/{}/{}?sig=x", id, n.get<std::uint64_t>()))}});
                }
            } else if (action == "terminer") {
                std::uint64_t total = 0;
                for (auto& [n, octets] : t.morceaux) {
                    total += octets.size();
                }
                termines[id] = true;
                reponse = {{"octets", total}, {"chemin", t.chemin}};
            }
        }
        if (auto it = retouches.find(action); it != retouches.end()) {
            auto retouche = it->second;
            retouches.erase(it);
            retouche(demande, reponse, r);
        }
        if (r.status == -1 || r.status == 200) {
            r.set_content(reponse.dump(), "application/json");
        }
    }

    std::vector<std::string> actions_;
};

} // namespace velk::essais_envois
