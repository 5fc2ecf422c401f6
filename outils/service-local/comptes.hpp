#pragma once
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace httplib {
struct Request;
}

// Accounts, sessions and the sign-in cookie, in the forms the hosted database's sign-in service
// gives them: an HS256 access token, a rotating refresh token, and the session JSON stored in the
// cookie "sb-REF-auth-token" as "base64-" and unpadded URL-safe base64, cut into ".0", ".1" ...
// chunks past 3180 characters.
namespace velk::service_local {

class Service;
class Transaction;

struct SessionEmise {
    nlohmann::ordered_json json;
    std::string jeton;
    std::int64_t expire = 0;
};

struct Identite {
    std::string utilisateur;
    std::string email;
};

enum class RefusAcces { absent, expire, invalide };

struct NouvelUtilisateur {
    std::string email;
    std::string mot_de_passe;
    std::string nom;
    nlohmann::json metadonnees = nlohmann::json::object();
};

// Creates the account, its profile and its personal activity ("solo"). Refuses an e-mail that
// is already taken. Gives {id, org}.
nlohmann::json creer_utilisateur(Transaction& t, const NouvelUtilisateur& u);
std::optional<std::string> verifier_identifiants(Service& s, const std::string& email,
                                                 const std::string& mot_de_passe);

// `duree` overrides the service's token lifetime; a negative one gives an expired token.
SessionEmise emettre_session(Service& s, Transaction& t, const std::string& utilisateur,
                             std::optional<std::int64_t> duree = std::nullopt);
std::optional<SessionEmise> rafraichir(Service& s, const std::string& jeton_rafraichissement);
void revoquer(Service& s, const std::string& jeton_rafraichissement);

// One-time codes of the provider sign-in, exchanged by /auth/callback.
std::string creer_code(Service& s, const std::string& utilisateur);
std::optional<std::string> echanger_code(Service& s, const std::string& code);

constexpr std::size_t TAILLE_MORCEAU_COOKIE = 3180;
std::string nom_cookie(const Service& s);
// Set-Cookie values that store `session`, and clear what the request held beyond them.
std::vector<std::string> cookies_de_session(const Service& s, const nlohmann::ordered_json& session,
                                            const httplib::Request& req);
std::vector<std::string> cookies_effaces(const Service& s, const httplib::Request& req);
std::optional<nlohmann::json> session_des_cookies(const Service& s, const httplib::Request& req);

// The caller of an API route: its bearer token, or with `cookie` the sign-in cookie as well.
std::expected<Identite, RefusAcces> identifier(Service& s, const httplib::Request& req,
                                               bool cookie);
std::expected<Identite, RefusAcces> verifier_jeton_utilisateur(Service& s,
                                                               const std::string& jeton);

} // namespace velk::service_local
