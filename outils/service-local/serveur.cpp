/*
 * Sends each request to the database side or the site side according to its Host header, and turns
 * whatever the routes throw into a JSON reply. installer_routes hands all methods it registers to
 * traiter, which first applies the failures set for testing, then calls servir_base or
 * servir_site. Both try their routes in a fixed order and end in a 404. The request body is read
 * on demand through Corps, so traiter finishes by dealing with a body that no route has read.
 */
#include "serveur.hpp"

#include <cstdio>

#include <fmt/format.h>
#include <httplib.h>

#include "comptes.hpp"
#include "controle.hpp"
#include "depot.hpp"
#include "http.hpp"
#include "outils.hpp"
#include "rest.hpp"
#include "rpc.hpp"
#include "service.hpp"
#include "site.hpp"

namespace velk::service_local {

namespace {

using json = nlohmann::json;

// 64 MiB (64 × 1024 × 1024): the largest announced body still read out after a reply that ignored
// it.
constexpr std::uint64_t A_VIDER_AU_PLUS = 67'108'864;

// "LOCALHOST:8443" gives "localhost" and "[::1]:8443" gives "[::1]", whose own colons must not be
// taken for the port's. A missing header gives an empty string, which matches no known host and
// ends in 421.
std::string hote(const httplib::Request& req) {
    auto h = en_minuscules(req.get_header_value("Host"));
    if (h.starts_with("[")) {
        const auto fin = h.find(']');
        return fin == std::string::npos ? h : h.substr(0, fin + 1);
    }
    return h.substr(0, h.find(':'));
}

// An absent length, "0" or "00" counts as no body, while "12" does. A chunked body announces no
// length, hence the second test.
bool a_un_corps(const httplib::Request& req) {
    return req.get_header_value("Content-Length").find_first_not_of("0") != std::string::npos ||
           req.has_header("Transfer-Encoding");
}

// Settles who is calling in two steps: the apikey must be the project's key, then the bearer token
// may name a user. An empty Appelant stands for the anonymous caller.
Appelant appelant_rest(Service& s, const httplib::Request& req, httplib::Response& res) {
    auto cle = req.get_header_value("apikey");
    if (cle.empty())
        cle = req.get_param_value("apikey");
    if (cle.empty())
        throw ErreurMetier{401,
                           {{"message", "No API key found in request"},
                            {"hint", "No `apikey` request header or url param was found."}}};
    if (!egal_constant(cle, s.cle_anon()))
        throw ErreurMetier{
            401,
            {{"message", "Invalid API key"},
             {"hint", "Double check your Supabase `anon` or `service_role` API key."}}};
    const auto autorisation = req.get_header_value("Authorization");
    if (autorisation.empty())
        return {};
    if (!autorisation.starts_with("Bearer "))
        throw ErreurRest{401, "PGRST301", "No suitable key or wrong key type"};
    const auto jeton = rogner(autorisation.substr(7));
    // The project's key may also come as the bearer token. It is a signed token that names no
    // user, so it is recognised here before the user check.
    if (egal_constant(jeton, s.cle_anon()))
        return {};
    const auto id = verifier_jeton_utilisateur(s, jeton);
    if (id)
        return Appelant{id->utilisateur};
    // Expiry has its own code, PGRST303, so a client can tell it from a bad token. The header is
    // set on res before the throw because the catch in traiter writes only the status and body of
    // the error.
    if (id.error() == RefusAcces::expire) {
        res.set_header("WWW-Authenticate",
                       "Bearer error=\"invalid_token\", error_description=\"JWT expired\"");
        throw ErreurRest{401, "PGRST303", "JWT expired"};
    }
    res.set_header("WWW-Authenticate",
                   "Bearer error=\"invalid_token\", error_description=\"JWSError "
                   "JWSInvalidSignature\"");
    throw ErreurRest{401, "PGRST301", "JWSError JWSInvalidSignature"};
}

// The origin header is set first so that it is also on replies made from exceptions; without it a
// browser would hide the error from the calling page.
void servir_base(Service& s, const httplib::Request& req, httplib::Response& res, Corps& corps) {
    res.set_header("Access-Control-Allow-Origin", "*");
    // A browser's preflight request carries no key, so it must be answered before the key is
    // checked.
    if (req.method == "OPTIONS") {
        res.set_header("Access-Control-Allow-Methods", "GET, POST, PATCH, DELETE, OPTIONS");
        res.set_header("Access-Control-Allow-Headers",
                       "apikey, authorization, content-type, prefer, range, range-unit, "
                       "accept-profile, content-profile, x-client-info");
        res.set_header("Access-Control-Expose-Headers", "Content-Range");
        res.status = 204;
        return;
    }
    // Sign-in paths are tried ahead of the key check in appelant_rest, which covers the /rest/v1/
    // paths alone.
    if (route_authentification(s, req, res, corps))
        return;
    const std::string rest = "/rest/v1/";
    if (!req.path.starts_with(rest) || req.path.size() == rest.size()) {
        repondre_json(res, 404, {{"message", "no Route matched with those values"}});
        return;
    }
    const auto appelant = appelant_rest(s, req, res);
    const auto reste = req.path.substr(rest.size());
    ReponseRest r;
    if (reste.starts_with("rpc/")) {
        if (req.method != "POST")
            throw ErreurRest{405, "PGRST101", "Only POST is served for functions here"};
        r = appeler_fonction(s, appelant, reste.substr(4), lire_corps(corps));
    } else if (reste.find('/') == std::string::npos) {
        // For the other methods the text stays empty and an unread body is left to the end of
        // traiter.
        std::string texte_corps;
        if (req.method == "POST" || req.method == "PATCH")
            texte_corps = lire_corps(corps);
        r = traiter_table(s, appelant, req, reste, texte_corps);
    } else {
        repondre_json(res, 404, {{"message", "no Route matched with those values"}});
        return;
    }
    res.status = r.statut;
    for (const auto& [cle, valeur] : r.entetes)
        res.set_header(cle, valeur);
    if (!r.corps.empty())
        res.set_content(r.corps, "application/json; charset=utf-8");
}

// The order counts: the control route comes first and route_site last, since a false from it leads
// straight to the 404.
void servir_site(Service& s, const httplib::Request& req, httplib::Response& res, Corps& corps) {
    const auto& p = req.path;
    if (route_controle(s, req, res, corps))
        return;
    if (p == "/api/depot-morceaux") {
        route_depot_morceaux(s, req, res, corps);
        return;
    }
    if (p.starts_with("/api/depot/")) {
        // 11 is the length of "/api/depot/". From "/api/depot/abc/init" the loop leaves reste
        // "abc" and suite "/init"; from "/api/depot/abc" suite stays empty.
        auto reste = p.substr(11);
        std::string suite;
        for (const char* fin : {"/init", "/morceau", "/fin"})
            if (reste.ends_with(fin)) {
                suite = fin;
                reste = reste.substr(0, reste.size() - suite.size());
                break;
            }
        // Refuses "/api/depot//init", where nothing is left, and "/api/depot/a/b", which has one
        // segment too many.
        if (reste.empty() || reste.find('/') != std::string::npos)
            throw refus(404, "Route inconnue.");
        route_depot(s, req, res, corps, reste, suite);
        return;
    }
    if (p.starts_with("/stockage/morceau/")) {
        const auto reste = p.substr(18);
        const auto barre = reste.find('/');
        if (barre == std::string::npos)
            throw refus(404, "Adresse inconnue.");
        // The cut is at the first slash: "/stockage/morceau/e1/3" gives "e1" and "3", and further
        // slashes stay in the second part.
        route_stockage_morceau(s, req, res, corps, reste.substr(0, barre), reste.substr(barre + 1));
        return;
    }
    if (p.starts_with("/stockage/objet/")) {
        route_stockage_objet(s, req, res, p.substr(16));
        return;
    }
    if (route_site(s, req, res, corps))
        return;
    if (p.starts_with("/api/"))
        repondre_json(res, 404, {{"error", "Route inconnue."}});
    else
        repondre_html(res, 404,
                      "<!doctype html><html lang=\"fr\"><meta charset=\"utf-8\"><title>Page "
                      "introuvable</title><p>Cette page n'existe pas.</p></html>");
}

// lecteur is null for requests installed without a body reader. base is worked out before the try
// because the last catch needs it to choose the error format.
void traiter(Service& s, const httplib::Request& req, httplib::Response& res,
             const httplib::ContentReader* lecteur) {
    Corps corps{lecteur};
    const auto h = hote(req);
    const bool base = h == s.hote_base();
    try {
        // The control route stays out of reach of the failures it sets.
        std::optional<int> refuse;
        if (base || !req.path.starts_with("/_controle/")) {
            s.pannes().bloquer_si_demande(req.path);
            refuse = s.pannes().refus(req.path);
        }
        if (refuse && base)
            repondre_json(res, *refuse,
                          {{"code", *refuse == 401 ? "PGRST301" : "XX000"},
                           {"details", nullptr},
                           {"hint", nullptr},
                           {"message", *refuse == 401 ? "JWT expired" : "refusé"}});
        else if (refuse)
            repondre_json(res, *refuse,
                          {{"error", *refuse == 401 ? "Session expirée : reconnecte-toi."
                                                    : "Refusé par le service."}});
        else if (base)
            servir_base(s, req, res, corps);
        else if (h == "localhost" || h == "127.0.0.1" || h == "[::1]")
            servir_site(s, req, res, corps);
        else
            repondre_json(res, 421, {{"error", "Hôte inconnu de ce service."}});
    } catch (const ErreurMetier& e) {
        // ErreurMetier does not derive from std::exception, so without its own catch it would
        // leave this function unhandled.
        repondre_json(res, e.statut, e.corps);
    } catch (const ErreurRest& e) {
        repondre_json(res, e.statut, e.corps());
    } catch (const std::exception& e) {
        // The detail goes to stderr only; the client gets a general message.
        fmt::print(stderr, "service-local : erreur interne sur {} {} : {}\n", req.method, req.path,
                   e.what());
        if (base)
            repondre_json(res, 500,
                          {{"code", "XX000"},
                           {"details", nullptr},
                           {"hint", nullptr},
                           {"message", "erreur interne du service local"}});
        else
            repondre_json(res, 500, {{"error", "Erreur interne du service local."}});
    }
    // A refusal may come before the body was read. Left there it would be taken for the next
    // request, and closing on unread bytes resets the connection before the client reads the
    // reply: a body of a bounded size is read out first, a larger one closes the connection.
    if (lecteur && !corps.lu && a_un_corps(req)) {
        // An announced 10 MB is read and dropped, and the connection stays open. 200 MB, or a
        // chunked body with no length, skips the read and closes it, as does a read that fails.
        const auto annonce = entete_entier(req, "Content-Length");
        const bool lu = annonce && *annonce <= A_VIDER_AU_PLUS &&
                        (*lecteur)([](const char*, std::size_t) { return true; });
        if (!lu)
            res.set_header("Connection", "close");
    }
}

} // namespace

// Both handlers hold s by reference, so the Service must outlive the server.
void installer_routes(httplib::Server& serveur, Service& s) {
    const auto simple = [&s](const httplib::Request& req, httplib::Response& res) {
        traiter(s, req, res, nullptr);
    };
    // With this form httplib leaves the body unread until the handler asks for it, so a route can
    // refuse a request before taking in a large upload.
    const auto avec_corps = [&s](const httplib::Request& req, httplib::Response& res,
                                 const httplib::ContentReader& lecteur) {
        traiter(s, req, res, &lecteur);
    };
    serveur.Get(".*", simple);
    serveur.Options(".*", simple);
    serveur.Post(".*", avec_corps);
    serveur.Put(".*", avec_corps);
    serveur.Patch(".*", avec_corps);
    serveur.Delete(".*", avec_corps);
    serveur.set_logger([](const httplib::Request& req, const httplib::Response& res) {
        // The query is left out: it carries signatures and filters with user data.
        fmt::print(stderr, "service-local : {} {} {} → {}\n", hote(req), req.method, req.path,
                   res.status);
        std::fflush(stderr);
    });
}

} // namespace velk::service_local
