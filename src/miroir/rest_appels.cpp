// The calls of the hosted database's REST interface.

#include "miroir/rest_appels.hpp"

#include <string>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "miroir/pages_lues.hpp"
#include "noyau/client_http.hpp"
#include "socle/http.hpp"

namespace velk::miroir {

namespace asio = boost::asio;
using nlohmann::json;

namespace {

// Builds and sends the calls to the database's REST interface, and turns each outcome into either
// JSON or one sentence of failure. Calls start from requete_base, which adds the two credentials,
// and go through the shared HTTP client; a missing answer, a refused status and an unusable body
// are then handled in that order. rpc narrows the reply of rpc_reponse_entiere, and
// lire_table_entiere repeats lire_table page by page. The text helpers encode addresses and check
// identifiers before they enter a filter.
constexpr std::size_t CARACTERES_REPONSE = 300;
// Sent as "limit" and also used to spot the end: a page with fewer rows is taken as the last. The
// service must therefore be willing to give this many rows in one reply.
constexpr std::size_t TAILLE_PAGE = 1000;
// Ten million rows: far beyond any table of one user, short of reading for ever.
constexpr std::size_t PAGES_MAX = 10'000;

// The views returned point to string literals, so they stay valid after the call. A code outside
// the table, such as 299, gets the default text, never an empty one.
std::string_view phrase_statut(int statut) {
    switch (statut) {
    case 100:
        return "Continue";
    case 101:
        return "Switching Protocols";
    case 102:
        return "Processing";
    case 103:
        return "Early Hints";
    case 200:
        return "OK";
    case 201:
        return "Created";
    case 202:
        return "Accepted";
    case 203:
        return "Non-Authoritative Information";
    case 204:
        return "No Content";
    case 205:
        return "Reset Content";
    case 206:
        return "Partial Content";
    case 207:
        return "Multi-Status";
    case 208:
        return "Already Reported";
    case 226:
        return "IM Used";
    case 300:
        return "Multiple Choices";
    case 301:
        return "Moved Permanently";
    case 302:
        return "Found";
    case 303:
        return "See Other";
    case 304:
        return "Not Modified";
    case 305:
        return "Use Proxy";
    case 307:
        return "Temporary Redirect";
    case 308:
        return "Permanent Redirect";
    case 400:
        return "Bad Request";
    case 401:
        return "Unauthorized";
    case 402:
        return "Payment Required";
    case 403:
        return "Forbidden";
    case 404:
        return "Not Found";
    case 405:
        return "Method Not Allowed";
    case 406:
        return "Not Acceptable";
    case 407:
        return "Proxy Authentication Required";
    case 408:
        return "Request Timeout";
    case 409:
        return "Conflict";
    case 410:
        return "Gone";
    case 411:
        return "Length Required";
    case 412:
        return "Precondition Failed";
    case 413:
        return "Payload Too Large";
    case 414:
        return "URI Too Long";
    case 415:
        return "Unsupported Media Type";
    case 416:
        return "Range Not Satisfiable";
    case 417:
        return "Expectation Failed";
    case 418:
        return "I'm a teapot";
    case 421:
        return "Misdirected Request";
    case 422:
        return "Unprocessable Entity";
    case 423:
        return "Locked";
    case 424:
        return "Failed Dependency";
    case 425:
        return "Too Early";
    case 426:
        return "Upgrade Required";
    case 428:
        return "Precondition Required";
    case 429:
        return "Too Many Requests";
    case 431:
        return "Request Header Fields Too Large";
    case 451:
        return "Unavailable For Legal Reasons";
    case 500:
        return "Internal Server Error";
    case 501:
        return "Not Implemented";
    case 502:
        return "Bad Gateway";
    case 503:
        return "Service Unavailable";
    case 504:
        return "Gateway Timeout";
    case 505:
        return "HTTP Version Not Supported";
    case 506:
        return "Variant Also Negotiates";
    case 507:
        return "Insufficient Storage";
    case 508:
        return "Loop Detected";
    case 510:
        return "Not Extended";
    case 511:
        return "Network Authentication Required";
    default:
        return "<unknown status code>";
    }
}

bool hexa(char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// Copies the key and the token into the request, so the request does not depend on the context's
// lifetime once built. Callers add the body and its content type themselves.
socle::http::Requete requete_base(const ContexteRest& contexte, std::string methode,
                                  std::string adresse) {
    socle::http::Requete r;
    r.methode = std::move(methode);
    r.adresse = std::move(adresse);
    r.entetes.ajouter("apikey", contexte.cle);
    r.entetes.ajouter("Authorization", "Bearer " + contexte.jeton);
    return r;
}

// An error with an empty message falls back to the name of its kind, so the sentence does not end
// on a bare colon.
std::string sans_reponse(const socle::http::ErreurHttp& erreur) {
    const std::string_view cause = erreur.message.empty() ? socle::http::nom_genre(erreur.genre)
                                                          : std::string_view(erreur.message);
    return fmt::format("Le site n'a pas répondu : {}", cause);
}

} // namespace

std::string statut_lisible(int statut) {
    return fmt::format("{} {}", statut, phrase_statut(statut));
}

// Works byte by byte, so a UTF-8 character becomes several escapes: "é" (C3 A9) gives "%C3%A9". A
// filter like "in.(a,b)" becomes "in.%28a%2Cb%29".
std::string encoder_formulaire(std::string_view texte) {
    static constexpr char HEXA[] = "0123456789ABCDEF";
    std::string sortie;
    sortie.reserve(texte.size());
    for (const char c : texte) {
        // Through unsigned char, because a plain char may be signed: a byte above 0x7F would then
        // be negative and `o >> 4` would index outside HEXA.
        const auto o = static_cast<unsigned char>(c);
        if ((o >= 'A' && o <= 'Z') || (o >= 'a' && o <= 'z') || (o >= '0' && o <= '9') ||
            o == '*' || o == '-' || o == '.' || o == '_') {
            sortie.push_back(c);
        } else if (o == ' ') {
            sortie.push_back('+');
        } else {
            sortie.push_back('%');
            sortie.push_back(HEXA[o >> 4]);
            sortie.push_back(HEXA[o & 0x0F]);
        }
    }
    return sortie;
}

// The first pair is preceded by "?" and the later ones by "&", so the address given must not
// already carry a query. Pairs limit=1000 and offset=0 add "?limit=1000&offset=0"; a key given
// twice is written twice.
std::string avec_requete(std::string adresse, const Paires& paires) {
    char separateur = '?';
    for (const auto& [cle, valeur] : paires) {
        adresse.push_back(separateur);
        adresse += encoder_formulaire(cle);
        adresse.push_back('=');
        adresse += encoder_formulaire(valeur);
        separateur = '&';
    }
    return adresse;
}

std::string premiers_caracteres(std::string_view texte, std::size_t nombre) {
    std::size_t vus = 0;
    for (std::size_t i = 0; i < texte.size(); ++i) {
        // A code point starts at every byte that is not a continuation byte.
        if ((static_cast<unsigned char>(texte[i]) & 0xC0) != 0x80) {
            // Cuts only where the next character starts, so the last one kept has all its bytes.
            // For "été" and 2, the third start is at byte 3 and the result is "ét"; with 0, the
            // very first start returns an empty text.
            if (vus == nombre) {
                return std::string(texte.substr(0, i));
            }
            ++vus;
        }
    }
    return std::string(texte);
}

// 36 is 32 digits plus 4 dashes, at positions 8, 13, 18 and 23. Both letter cases pass, and the
// UUID's version and variant are not looked at.
bool est_identifiant(std::string_view texte) {
    if (texte.size() != 36) {
        return false;
    }
    for (std::size_t i = 0; i < texte.size(); ++i) {
        const bool tiret = i == 8 || i == 13 || i == 18 || i == 23;
        if (tiret ? texte[i] != '-' : !hexa(texte[i])) {
            return false;
        }
    }
    return true;
}

Resultat<std::string> filtre_egal(std::string_view identifiant) {
    if (!est_identifiant(identifiant)) {
        return Echec(fmt::format("identifiant refusé : « {} »", identifiant));
    }
    return "eq." + std::string(identifiant);
}

// Accepted identifiers hold only hexadecimal digits and dashes, so they need no quoting between
// the commas and parentheses. An empty list is not refused and gives "in.()".
Resultat<std::string> filtre_parmi(const std::vector<std::string>& identifiants) {
    std::string liste;
    for (const auto& id : identifiants) {
        if (!est_identifiant(id)) {
            return Echec(fmt::format("identifiant refusé : « {} »", id));
        }
        // An accepted identifier is never empty, so an empty `liste` can only mean the first one.
        if (!liste.empty()) {
            liste.push_back(',');
        }
        liste += id;
    }
    return "in.(" + liste + ")";
}

// Unwraps the array around a procedure's rows and keeps just the first row: [{"a":1},{"a":2}]
// gives {"a":1}. An empty array stays an empty array, not null, and a failure passes through
// unchanged.
asio::awaitable<Resultat<json>> rpc(ContexteRest contexte, std::string procedure, json corps) {
    auto valeur =
        co_await rpc_reponse_entiere(std::move(contexte), std::move(procedure), std::move(corps));
    if (valeur && valeur->is_array() && !valeur->empty()) {
        co_return std::move(valeur->front());
    }
    co_return valeur;
}

// The arguments are taken by value because a coroutine outlives its caller's expression across a
// suspension; references could point to destroyed temporaries by the time the reply comes.
asio::awaitable<Resultat<json>> rpc_reponse_entiere(ContexteRest contexte, std::string procedure,
                                                    json corps) {
    auto requete =
        requete_base(contexte, "POST", fmt::format("{}/rpc/{}", contexte.base, procedure));
    requete.entetes.ajouter("Content-Type", "application/json");
    // Invalid UTF-8 in the body is replaced, since the default handler would throw out of the
    // coroutine instead of giving a failure.
    requete.corps = corps.dump(-1, ' ', false, json::error_handler_t::replace);
    const auto issue = co_await main::client_http().envoyer(std::move(requete));
    if (!issue) {
        co_return Echec(sans_reponse(issue.error()));
    }
    if (!issue->reussie()) {
        co_return Echec(fmt::format("{} refusé ({}) : {}", procedure, statut_lisible(issue->statut),
                                    premiers_caracteres(issue->corps, CARACTERES_REPONSE)));
    }
    json valeur = json::parse(issue->corps, nullptr, false);
    // A successful reply may have no body at all, as with 204, and an empty text does not parse.
    // Null thus stands both for that and for a JSON null.
    if (valeur.is_discarded()) {
        co_return json(nullptr);
    }
    co_return valeur;
}

// Stricter than the procedure calls: a successful status with an empty or non-JSON body is a
// failure here, so an empty result always means the service answered with an empty array.
asio::awaitable<Resultat<std::vector<json>>> lire_table(ContexteRest contexte, std::string table,
                                                        Paires paires) {
    auto requete = requete_base(contexte, "GET",
                                avec_requete(fmt::format("{}/{}", contexte.base, table), paires));
    const auto issue = co_await main::client_http().envoyer(std::move(requete));
    if (!issue) {
        co_return Echec(sans_reponse(issue.error()));
    }
    if (!issue->reussie()) {
        co_return Echec(fmt::format("{} ({}) : {}", table, statut_lisible(issue->statut),
                                    premiers_caracteres(issue->corps, CARACTERES_REPONSE)));
    }
    json valeur;
    // The throwing parser is used on purpose of its message: `e.what()` becomes the failure's
    // text, and the exception does not leave the coroutine.
    try {
        valeur = json::parse(issue->corps);
    } catch (const json::exception& e) {
        co_return Echec(std::string(e.what()));
    }
    if (!valeur.is_array()) {
        co_return Echec(fmt::format("type must be array, but is {}", valeur.type_name()));
    }
    std::vector<json> lignes;
    lignes.reserve(valeur.size());
    for (auto& ligne : valeur) {
        lignes.push_back(std::move(ligne));
    }
    co_return lignes;
}

// Each page starts at the number of rows already held. With 2,500 rows the offsets are 0, 1000 and
// 2000, and the last page's 500 rows end the loop; with exactly 2,000, a third, empty page is
// needed to know it is over.
asio::awaitable<Resultat<std::vector<json>>> lire_table_entiere(ContexteRest contexte,
                                                                std::string table, Paires paires) {
    std::vector<json> lignes;
    PagesLues pages(PAGES_MAX);
    for (;;) {
        // lire_table consumes its pairs, so each turn starts from a fresh copy; adding to `paires`
        // itself would pile up one limit and offset per page. Callers leave "order", "limit" and
        // "offset" out, as they are added here.
        Paires page = paires;
        // Without a fixed order the database may arrange rows differently from one request to the
        // next, and offsets would then skip or repeat some.
        page.emplace_back("order", "id");
        page.emplace_back("limit", std::to_string(TAILLE_PAGE));
        page.emplace_back("offset", std::to_string(lignes.size()));
        auto lues = co_await lire_table(contexte, table, std::move(page));
        if (!lues) {
            co_return Echec(std::move(lues.error()));
        }
        const auto nombre = lues->size();
        // Asked before the rows are added; a refusal gives up the whole read, so a caller never
        // gets a partial table as if it were complete.
        if (auto refus = pages.prendre(*lues)) {
            co_return Echec(fmt::format("{} : {}", table, *refus));
        }
        lignes.insert(lignes.end(), std::make_move_iterator(lues->begin()),
                      std::make_move_iterator(lues->end()));
        if (nombre < TAILLE_PAGE) {
            co_return lignes;
        }
    }
}

} // namespace velk::miroir
