/*
 * Rebuilds the signed-in session from the main window's cookies. lire_session lists the cookies
 * and takes the host from the configured site address; session_des_cookies then filters them,
 * joins the chunks of the sign-in cookie, decodes the result to JSON and picks out the token and
 * the user. When a needed step fails the result is an empty optional, which etat_de turns into a
 * signed-out state. The time left is computed separately, from the token's own "exp", at each
 * request. Nothing is kept between calls.
 */
#include "service/session.hpp"

#include <algorithm>
#include <charconv>
#include <limits>

#include <boost/url/parse.hpp>
#include <nlohmann/json.hpp>

#include "etat/json.hpp"
#include "etat/temps.hpp"
#include "etat/texte.hpp"
#include "interface/acces.hpp"
#include "noyau/appli.hpp"
#include "service/attente_coquille.hpp"
#include "service/base64.hpp"

namespace velk::session {

namespace asio = boost::asio;

namespace {

constexpr std::string_view PREFIXE = "sb-";
constexpr std::string_view JETON = "-auth-token";
constexpr std::string_view PREFIXE_BASE64 = "base64-";

// Only ASCII letters change, whatever the locale, so the bytes of a multi-byte UTF-8 character
// pass through untouched.
char minuscule(char c) {
    return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

std::string en_minuscules(std::string_view texte) {
    std::string sortie(texte);
    std::transform(sortie.begin(), sortie.end(), sortie.begin(), minuscule);
    return sortie;
}

// The host comes back without port or user info, lower-cased for the comparison in cookie_du_site.
// An address that does not parse gives an empty host, with which cookies without a domain still
// match.
std::string hote_de(std::string_view adresse) {
    auto url = boost::urls::parse_uri(adresse);
    if (!url) {
        return {};
    }
    return en_minuscules(url->encoded_host());
}

// A cookie without a domain is the site's own; one with a domain belongs to the site when the
// domain is the site's host or one of its subdomains (whole labels only).
bool cookie_du_site(const plateforme::Cookie& cookie, std::string_view hote) {
    if (cookie.domaine.empty()) {
        return true;
    }
    std::string_view domaine = cookie.domaine;
    while (!domaine.empty() && domaine.front() == '.') {
        domaine.remove_prefix(1);
    }
    const std::string d = en_minuscules(domaine);
    if (d == hote) {
        return true;
    }
    // The size test comes first because it keeps the index from wrapping below zero. For host
    // "example.com" (11), "app.example.com" (15) has its '.' at index 3 and matches;
    // "badexample.com" (14) has 'd' at index 2 and does not.
    return d.size() > hote.size() && d.ends_with(hote) && d[d.size() - hote.size() - 1] == '.';
}

// The chunk number after "-auth-token": leading dots dropped, then an unsigned 32-bit decimal
// with an optional "+". Anything else, and an overflow, is chunk 0.
std::uint32_t numero_morceau(std::string_view suite) {
    while (!suite.empty() && suite.front() == '.') {
        suite.remove_prefix(1);
    }
    if (!suite.empty() && suite.front() == '+') {
        suite.remove_prefix(1);
    }
    if (suite.empty()) {
        return 0;
    }
    std::uint32_t n = 0;
    auto [fin, erreur] = std::from_chars(suite.data(), suite.data() + suite.size(), n);
    // from_chars stops at the first character that is not a digit, so the end pointer must be
    // checked too: ".12" gives 12, while ".1x" gives 0.
    if (erreur != std::errc() || fin != suite.data() + suite.size()) {
        return 0;
    }
    return n;
}

// A long session value is spread over several cookies with the same reference; the number gives
// each one's place in the joined value.
struct Morceau {
    std::string reference;
    std::uint32_t numero = 0;
    std::string valeur;
};

// "sb-abc-auth-token.1" gives reference "abc" and number 1; without a suffix the number is 0. The
// reference may still be empty or malformed here: session_des_cookies checks it afterwards.
std::optional<Morceau> morceau_de(const plateforme::Cookie& cookie) {
    std::string_view nom = cookie.nom;
    if (nom.size() < PREFIXE.size() || !nom.starts_with(PREFIXE)) {
        return std::nullopt;
    }
    nom.remove_prefix(PREFIXE.size());
    const auto place = nom.find(JETON);
    if (place == std::string_view::npos) {
        return std::nullopt;
    }
    const auto suite = nom.substr(place + JETON.size());
    if (!suite.empty() && suite.front() != '.') {
        return std::nullopt; // sb-<ref>-auth-token-code-verifier and the like
    }
    return Morceau{std::string(nom.substr(0, place)), numero_morceau(suite), cookie.valeur};
}

// A fixed ASCII set: unlike std::isspace, it depends on no locale and accepts a negative char.
bool blanc(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
}

std::string_view rogner(std::string_view texte) {
    while (!texte.empty() && blanc(texte.front())) {
        texte.remove_prefix(1);
    }
    while (!texte.empty() && blanc(texte.back())) {
        texte.remove_suffix(1);
    }
    return texte;
}

// The session JSON, from itself or from base64 in the three forms the site's library has used.
std::optional<nlohmann::json> json_de_valeur(std::string_view texte) {
    // '{' belongs to neither base64 alphabet, so this test cannot mistake encoded text for plain
    // JSON.
    if (texte.starts_with('{')) {
        auto lu = json::lire_strict(texte);
        return lu ? std::optional(std::move(*lu)) : std::nullopt;
    }
    // The marker has to go before decoding: all its characters are valid in the URL-safe alphabet,
    // so it would otherwise be read as data. Text without the marker is tried as base64 all the
    // same.
    if (texte.size() >= PREFIXE_BASE64.size() && texte.starts_with(PREFIXE_BASE64)) {
        texte.remove_prefix(PREFIXE_BASE64.size());
    }
    using base64::Alphabet;
    using base64::Remplissage;
    // The first form that decodes wins. If its bytes are then not valid JSON, the other forms are
    // not tried.
    auto octets = base64::decoder(texte, Alphabet::url, Remplissage::refuse);
    if (!octets) {
        octets = base64::decoder(texte, Alphabet::standard, Remplissage::exige);
    }
    if (!octets) {
        octets = base64::decoder(texte, Alphabet::standard, Remplissage::refuse);
    }
    if (!octets) {
        return std::nullopt;
    }
    auto lu = json::lire_strict(*octets);
    return lu ? std::optional(std::move(*lu)) : std::nullopt;
}

// A missing key and a value of another type, null included, both read as nothing, so callers can
// pass any JSON value without checking it first.
std::optional<std::string> texte_de(const nlohmann::json& objet, std::string_view cle) {
    if (!objet.is_object()) {
        return std::nullopt;
    }
    auto it = objet.find(cle);
    if (it == objet.end() || !it->is_string()) {
        return std::nullopt;
    }
    return it->get<std::string>();
}

} // namespace

bool reference_valide(std::string_view reference) {
    if (reference.empty() || reference.size() > 63) {
        return false;
    }
    return std::all_of(reference.begin(), reference.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-';
    });
}

std::optional<Session> session_des_cookies(const std::vector<plateforme::Cookie>& cookies,
                                           std::string_view hote_site) {
    const std::string hote = en_minuscules(hote_site);
    Session session;
    std::vector<Morceau> morceaux;
    for (const auto& cookie : cookies) {
        if (!cookie_du_site(cookie, hote)) {
            continue;
        }
        if (!session.cookies.empty()) {
            session.cookies += "; ";
        }
        session.cookies += cookie.nom;
        session.cookies += '=';
        session.cookies += cookie.valeur;
        // Chunks are collected in the order of the cookie list, which decides below which project
        // counts as the last one.
        if (auto m = morceau_de(cookie)) {
            morceaux.push_back(std::move(*m));
        }
    }
    if (morceaux.empty()) {
        return std::nullopt;
    }
    // The last sign-in cookie names the project; chunks left over from another project are not
    // part of its value.
    session.reference = morceaux.back().reference;
    // An invalid reference ends the reading, even when an earlier chunk carried a valid one.
    if (!reference_valide(session.reference)) {
        return std::nullopt;
    }
    std::erase_if(morceaux, [&](const Morceau& m) { return m.reference != session.reference; });
    // The order is numeric, so chunk 10 follows chunk 2, which a sort by name would not give.
    // Chunks with equal numbers stay in list order.
    std::stable_sort(morceaux.begin(), morceaux.end(),
                     [](const Morceau& a, const Morceau& b) { return a.numero < b.numero; });
    std::string brut;
    for (const auto& m : morceaux) {
        brut += m.valeur;
    }

    // Decoding comes after joining because a cut between chunks may fall inside an escape: "%7"
    // and "B" only make '{' once put together.
    std::string decode = texte::decoder_pourcents(brut);
    // If the decoded bytes are not UTF-8, the joined text is used as it was. It is moved from
    // here, so brut must not be read afterwards.
    if (!texte::est_utf8(decode)) {
        decode = std::move(brut);
    }
    auto contenu = json_de_valeur(rogner(decode));
    if (!contenu) {
        return std::nullopt;
    }
    // The token is the one required field. Finding it also proves that the JSON is an object,
    // which the lookup of "user" below relies on.
    auto jeton = texte_de(*contenu, "access_token");
    if (!jeton) {
        return std::nullopt;
    }
    session.jeton = std::move(*jeton);
    // The user's details are optional: when "user" is missing or is not an object, both fields
    // stay empty and the session is still returned.
    if (auto it = contenu->find("user"); it != contenu->end()) {
        session.utilisateur = texte_de(*it, "id");
        session.courriel = texte_de(*it, "email");
    }
    return session;
}

asio::awaitable<std::optional<Session>> lire_session(app::Appli& appli) {
    auto& coquille = appli.coquille();
    const std::string principale(acces::FENETRE_PRINCIPALE);
    if (!coquille.fenetre_existe(principale)) {
        co_return std::nullopt;
    }
    auto cookies = co_await service::lire_cookies(coquille, principale, std::nullopt);
    if (!cookies) {
        co_return std::nullopt;
    }
    co_return session_des_cookies(*cookies, hote_de(appli.reglages().adresse_site));
}

EtatSession etat_de(const std::optional<Session>& session) {
    if (!session) {
        return {};
    }
    // A session with an expired token still counts as connected; only the second field turns
    // false. The limit is strict: exactly 30 s left is not valid.
    return {true, secondes_restantes(session->jeton) > 30, session->courriel};
}

asio::awaitable<EtatSession> etat_session(app::Appli& appli) {
    co_return etat_de(co_await lire_session(appli));
}

std::string ecrire_etat_session(const EtatSession& etat) {
    nlohmann::ordered_json j;
    j["connecte"] = etat.connecte;
    j["jeton_valide"] = etat.jeton_valide;
    j["courriel"] = etat.courriel ? nlohmann::ordered_json(*etat.courriel) : nullptr;
    // ordered_json keeps the insertion order of the keys. The replace handler substitutes invalid
    // UTF-8 in the e-mail, where the default one would throw. A signed-out state gives
    // {"connecte":false,"jeton_valide":false,"courriel":null}.
    return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::optional<std::int64_t> lire_expiration(std::string_view jeton) {
    const auto point = jeton.find('.');
    if (point == std::string_view::npos) {
        return std::nullopt;
    }
    auto charge = jeton.substr(point + 1);
    // Keeps what lies between the first two dots: "a.b.c" gives "b". Without a second dot, find
    // returns npos and the whole rest is kept.
    charge = charge.substr(0, charge.find('.'));
    auto octets = base64::decoder(charge, base64::Alphabet::url, base64::Remplissage::refuse);
    if (!octets) {
        return std::nullopt;
    }
    auto revendications = json::lire_strict(*octets);
    if (!revendications || !revendications->is_object()) {
        return std::nullopt;
    }
    auto it = revendications->find("exp");
    if (it == revendications->end()) {
        return std::nullopt;
    }
    // The JSON library also reports unsigned numbers as integers, so the second test leaves just
    // the signed ones, which always fit. Unsigned values are range-checked below, and a fractional
    // "exp" gives nothing.
    if (it->is_number_integer() && !it->is_number_unsigned()) {
        return it->get<std::int64_t>();
    }
    if (it->is_number_unsigned()) {
        const auto n = it->get<std::uint64_t>();
        if (n <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
            return static_cast<std::int64_t>(n);
        }
    }
    return std::nullopt;
}

std::int64_t secondes_restantes(std::string_view jeton) {
    const auto exp = lire_expiration(jeton);
    if (!exp) {
        return 0;
    }
    // The clock value is unsigned, so it is capped at the signed maximum before the cast and can
    // never turn negative.
    const auto maintenant = static_cast<std::int64_t>(
        std::min<std::uint64_t>(temps::maintenant(), std::numeric_limits<std::int64_t>::max()));
    // A crafted "exp" near the 64-bit limits must not wrap around into a long validity.
    std::int64_t restantes = 0;
    // As maintenant is never negative, the difference can only overflow downwards: the lowest
    // 64-bit value minus 1 would wrap to the highest. Returning the minimum makes such a token
    // long expired.
    if (__builtin_sub_overflow(*exp, maintenant, &restantes)) {
        return std::numeric_limits<std::int64_t>::min();
    }
    return restantes;
}

// "session" is required in both cases, so a bare "401" does not match. The stem "expir" covers
// both "expired" and "expirée".
bool est_session_expiree(std::string_view texte) {
    const std::string bas = en_minuscules(texte);
    return bas.find("session") != std::string::npos &&
           (bas.find("expir") != std::string::npos || bas.find("401") != std::string::npos);
}

// The spaces around the second pattern keep longer numbers such as 1401 or 4010 from matching it.
bool est_refus_401(std::string_view texte) {
    return texte.find("(401") != std::string_view::npos ||
           texte.find(" 401 ") != std::string_view::npos;
}

} // namespace velk::session
