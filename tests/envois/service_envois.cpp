/*
 * Plays the site and its storage for the upload tests, on one local HTTPS server. A small file
 * arrives in a single POST. A large one is opened through morceaux_route, sent part by part to the
 * PUT addresses that route gives out, then closed with "terminer", after which assemble can
 * rebuild its content. The handlers and the test share the same maps and lists under verrou. Tests
 * bend the behaviour through hooks, several of which serve once and are then gone.
 */
#include "service_envois.hpp"

#include <mutex>
#include <string>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

namespace velk::essais_envois {

// The certificate covers each name the application may use for this server: the site on localhost
// and the hosted database on abc.localhost.
ServiceEnvois::ServiceEnvois()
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
                      // The request body is recorded so that a test can check what was attached to
                      // the project.
                      rattachements.push_back(nlohmann::json::parse(q.corps));
                      r.set_content(R"({"id":"fichier-1"})", "application/json");
                  });
    serveur.route(
        "POST", "/api/depot/([^/]+)", [this](const soutien::RequeteRecue& q, httplib::Response& r) {
            std::lock_guard v(verrou);
            // Queued refusals are used one per request, in order. A refused deposit is not stored,
            // so a retry after the last refusal succeeds and leaves a single copy.
            if (!refus_simples.empty()) {
                auto refus = refus_simples.front();
                refus_simples.erase(refus_simples.begin());
                refus(r);
                return;
            }
            simples[q.entete("x-nom-fichier")] = q.corps;
            r.set_content(nlohmann::json{{"chemin", "depots/" + q.entete("x-nom-fichier")}}.dump(),
                          "application/json");
        });
    serveur.route(
        "POST", "/api/depot-morceaux",
        [this](const soutien::RequeteRecue& q, httplib::Response& r) { morceaux_route(q, r); });
    serveur.route("PUT", "/r2/([^/]+)/([0-9]+)",
                  [this](const soutien::RequeteRecue& q, httplib::Response& r) {
                      // The hook is copied under the lock but called once the lock is released, so
                      // it can use methods of this class that take verrou themselves.
                      std::function<void(std::uint64_t)> apres;
                      {
                          std::lock_guard v(verrou);
                          const auto n = std::stoull(q.captures.at(1));
                          // Noted before any refusal, so a part that is refused and sent again
                          // appears twice in puts.
                          puts.push_back(n);
                          if (refus_put && refus_put(n)) {
                              // Cleared at its first use: the part gets a 500 once and its next
                              // attempt goes through.
                              refus_put = {};
                              r.status = 500;
                              return;
                          }
                          // A part sent again under the same number replaces the earlier one
                          // instead of adding to it.
                          televersements[q.captures.at(0)].morceaux[n] = q.corps;
                          apres = apres_put;
                      }
                      if (apres) {
                          apres(std::stoull(q.captures.at(1)));
                      }
                  });
}

ServiceEnvois::~ServiceEnvois() = default;

soutien::OptionsAppliEssai ServiceEnvois::options() const {
    auto o = essais_service::options_site(fmt::format("https://localhost:{}", serveur.port()));
    // The database address is built from this base, so it leads to the same port as the site.
    o.reglages.domaine_base = fmt::format("localhost:{}", serveur.port());
    return o;
}

void ServiceEnvois::connecter(AppliService& essai, const std::string& jeton) {
    // The "abc" in the cookie name is the same reference as in the key pair below; the two have to
    // agree for the session and the key to belong to one project.
    essai.coquille.ajouter_cookie(essais_service::cookie(
        "sb-abc-auth-token", essais_service::valeur_session(jeton), "localhost"));
    std::lock_guard v(essai.appli.etat<config::Cle>().verrou);
    essai.appli.etat<config::Cle>().paire = config::CleGardee{"abc", "cle-publique"};
}

std::vector<std::string> ServiceEnvois::actions() {
    std::lock_guard v(verrou);
    return actions_;
}
std::string ServiceEnvois::assemble(const std::string& chemin) {
    std::lock_guard v(verrou);
    for (auto& [id, t] : televersements) {
        // Only an upload that has been through "terminer" counts. Otherwise the result is an empty
        // string, which is also what a finished upload without parts gives.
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

void ServiceEnvois::morceaux_route(const soutien::RequeteRecue& q, httplib::Response& r) {
    std::lock_guard v(verrou);
    const auto demande = nlohmann::json::parse(q.corps);
    const std::string action = demande.at("action");
    actions_.push_back(action);
    nlohmann::json reponse = nlohmann::json::object();
    if (action == "ouvrir") {
        // Numbered from the count of uploads, so the first is "envoi-1". Entries are not removed
        // here, which keeps the identifiers distinct.
        const auto id = fmt::format("envoi-{}", televersements.size() + 1);
        auto& t = televersements[id];
        t.chemin = fmt::format("r2/{}/{}", id, demande.at("nom").get<std::string>());
        t.octets = demande.at("octets");
        t.taille_morceau = taille_morceau;
        reponse = {{"chemin", t.chemin}, {"envoiId", id}, {"tailleMorceau", taille_morceau}};
    } else {
        const std::string id = demande.at("envoiId");
        // at() throws on an unknown identifier, where operator[] would quietly create an upload
        // that was never opened.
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
            // The size is counted from the parts received, not taken from the one announced at
            // "ouvrir", so a missing part shows in the total.
            std::uint64_t total = 0;
            for (auto& [n, octets] : t.morceaux) {
                total += octets.size();
            }
            termines[id] = true;
            reponse = {{"octets", total}, {"chemin", t.chemin}};
        }
    }
    // An adjustment is copied and erased before it runs, so it serves once. It comes after the
    // action has taken effect: it can change the reply, but an upload marked as finished stays so.
    if (auto it = retouches.find(action); it != retouches.end()) {
        auto retouche = it->second;
        retouches.erase(it);
        retouche(demande, reponse, r);
    }
    // In cpp-httplib a status of -1 means that none has been set yet. If the adjustment chose
    // another status, its own reply is left as it is.
    if (r.status == -1 || r.status == 200) {
        r.set_content(reponse.dump(), "application/json");
    }
}

} // namespace velk::essais_envois
