#pragma once
// The calls of the hosted database's REST interface: the context of a series of calls, the
// calls and table reads, and the filters and texts they build. They need nothing of the user's
// session, so the service's own reads build on them; service/contexte_rest.hpp makes the context
// from the session, and miroir/rest.hpp brings both.

#include <nlohmann/json_fwd.hpp>

#include <boost/asio/awaitable.hpp>

#include "socle/resultat.hpp"

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace velk::miroir {

// These calls never retry, never renew the token, never write a journal line and never change
// the network state: every failure comes back as one French sentence, and callers recognise an
// expired session from the "401" it then carries.

// What one series of database calls needs. Read-only once built; copies may be shared.
struct ContexteRest {
    std::string base;        // "https://<reference>.<database domain>/rest/v1", no trailing "/"
    std::string cle;         // the database's public key, header "apikey"
    std::string jeton;       // the user's access token, header "Authorization: Bearer"
    std::int64_t expire = 0; // when the token ends, Unix seconds
    std::string site;        // the service's site address, for its own routes ("/api/projet")
};

// Query pairs, appended in their order; values in the database's filter syntax ("eq.{}").
using Paires = std::vector<std::pair<std::string, std::string>>;

inline constexpr std::string_view SESSION_EXPIREE =
    "session expirée : reconnecte-toi dans la fenêtre VELK";

// POST "{base}/rpc/{procedure}". The first element of a non-empty array reply, else the reply
// itself; a body that is not JSON gives null. Failures: "Le site n'a pas répondu : {}" and
// "{procedure} refusé ({statut}) : {300 first characters of the body}".
boost::asio::awaitable<Resultat<nlohmann::json>> rpc(ContexteRest contexte, std::string procedure,
                                                     nlohmann::json corps);
// The same with the reply whole, an array left as it is.
boost::asio::awaitable<Resultat<nlohmann::json>>
rpc_reponse_entiere(ContexteRest contexte, std::string procedure, nlohmann::json corps);

// GET "{base}/{table}?{pairs}": one page of rows. Failures: "Le site n'a pas répondu : {}",
// "{table} ({statut}) : {300 first characters}", or the JSON reader's word on a body that is
// not an array.
boost::asio::awaitable<Resultat<std::vector<nlohmann::json>>>
lire_table(ContexteRest contexte, std::string table, Paires paires);

// Every matching row, in pages of 1,000 ordered by "id"; a failed page fails the whole read.
boost::asio::awaitable<Resultat<std::vector<nlohmann::json>>>
lire_table_entiere(ContexteRest contexte, std::string table, Paires paires);

// "409 Conflict": the number, a blank and the standard reason phrase, or "<unknown status code>".
std::string statut_lisible(int statut);

// application/x-www-form-urlencoded: ASCII letters, digits and "*-._" kept, a blank as "+",
// every other byte as "%XX".
std::string encoder_formulaire(std::string_view texte);
// The address followed by "?" and the encoded pairs joined by "&" (nothing added without pairs).
std::string avec_requete(std::string adresse, const Paires& paires);

// The first `nombre` characters (UTF-8 code points, not bytes) of the text.
std::string premiers_caracteres(std::string_view texte, std::size_t nombre);

// The service's identifiers are UUIDs (8-4-4-4-12 hexadecimal digits). Only such a text goes
// into a filter or an address, so that nothing read from a file or a reply changes the query.
bool est_identifiant(std::string_view texte);
// "eq." and the identifier, or the refusal "identifiant refusé : « {} »".
Resultat<std::string> filtre_egal(std::string_view identifiant);
// "in.(a,b,…)" of the identifiers, or the refusal of the first one that is not an identifier.
Resultat<std::string> filtre_parmi(const std::vector<std::string>& identifiants);

} // namespace velk::miroir
