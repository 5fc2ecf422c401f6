/*
 * Compiles URL patterns into one small automaton per address component and tests addresses against
 * them, without a regular-expression engine. analyser_chaine splits a pattern string into
 * component texts; Motif::compiler then tokenizes each text, parses it into parts, encodes the
 * fixed text and builds the automaton. Motif::correspond cuts an address into the same eight
 * components and runs each automaton over its own. Both sides must be normalised alike, since the
 * automata compare exact code points. An unsupported pattern is an error at compile time, and an
 * address that cannot be read matches nothing.
 */
#include "interface/motif_url.hpp"

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <tuple>
#include <utility>

#include <boost/url/parse.hpp>
#include <boost/url/pct_string_view.hpp>
#include <boost/url/url_view.hpp>
#include <fmt/format.h>
#include <unicode/uchar.h>
#include <unicode/utf8.h>

namespace velk::motif_url {
namespace {

using Texte = std::u32string;
using Vue = std::u32string_view;
using Noeud = Motif::Noeud;
using Composante = Motif::Composante;

// One part of a component, as the standard's pattern parser gives it.
enum class Modificateur : unsigned char { aucun, optionnel, zero_ou_plus, un_ou_plus };
// What a part matches: its fixed text, a non-empty run of code points without the component's
// delimiter (if it has one), or a possibly empty run without line terminators.
enum class GenrePartie : unsigned char { texte_fixe, segment, tout };
// valeur is filled for fixed text only, prefixe and suffixe for the two other kinds only. All
// three hold text already encoded, so the automaton is built from them as they are. In a path,
// "/:id?" gives a segment with the prefix "/" and the modifier optionnel, so the slash is optional
// together with the value.
struct Partie {
    GenrePartie genre = GenrePartie::texte_fixe;
    Modificateur modificateur = Modificateur::aucun;
    std::string valeur; // the fixed text
    std::string prefixe;
    std::string suffixe;
};

constexpr std::size_t indice(Composant c) {
    return static_cast<std::size_t>(c);
}

// Indexed through indice to name the component in error messages, so the entries must stand in the
// order of the Composant enumerators.
constexpr std::array<std::string_view, NOMBRE_COMPOSANTS> NOMS_COMPOSANTS = {
    "protocole", "utilisateur", "mot de passe", "hôte", "port", "chemin", "requête", "fragment",
};

// ---------------------------------------------------------------------------------------------
// UTF-8 in and out: the standard works on code points, the program on UTF-8 text.

std::optional<Texte> decoder(std::string_view s) {
    Texte sortie;
    // A code point takes at least one byte in UTF-8, so the byte count is room enough.
    sortie.reserve(s.size());
    const auto* octets = reinterpret_cast<const std::uint8_t*>(s.data());
    const auto longueur = static_cast<std::int32_t>(s.size());
    std::int32_t i = 0;
    while (i < longueur) {
        UChar32 c = 0;
        U8_NEXT(octets, i, longueur, c);
        // U8_NEXT gives a negative value for an ill-formed sequence. The whole text is then
        // refused rather than patched, and the caller can tell this from an empty text, which
        // decodes to an empty result.
        if (c < 0) {
            return std::nullopt;
        }
        sortie.push_back(static_cast<char32_t>(c));
    }
    return sortie;
}

std::string encoder(Vue v) {
    std::string sortie;
    sortie.reserve(v.size());
    for (char32_t c : v) {
        std::uint8_t tampon[U8_MAX_LENGTH];
        std::int32_t n = 0;
        // This macro checks nothing: it needs a valid code point and room for U8_MAX_LENGTH bytes.
        // The code points passed to this function come from decoder or from the option constants
        // below.
        U8_APPEND_UNSAFE(tampon, n, static_cast<UChar32>(c));
        sortie.append(reinterpret_cast<const char*>(tampon), static_cast<std::size_t>(n));
    }
    return sortie;
}

// Only A to Z change, whatever the locale. The bytes of longer UTF-8 sequences pass through
// untouched.
std::string en_ascii_minuscule(std::string s) {
    std::transform(s.begin(), s.end(), s.begin(), [](char c) {
        return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
    });
    return s;
}

// ---------------------------------------------------------------------------------------------
// Tokenizer.

enum class GenreJeton {
    ouvrant,
    fermant,
    regexp,
    nom,
    caractere,
    // An escaped character has its own kind so that it is plain text to both parsers and never a
    // pattern sign. It does not become the prefix of a following name either.
    caractere_echappe,
    // Covers "+" and "?" only. "*" has its own kind because it is a modifier in some places and a
    // wildcard in others.
    autre_modificateur,
    asterisque,
    fin,
    // Produced by the lenient policy only, for a sign that begins no valid token.
    caractere_invalide,
};

// index points at the first sign of the token, while valeur leaves the punctuation out: ":id" at
// position 4 has index 4 and the value "id", "(.*)" has the value ".*", and an escape has the
// character after the backslash.
struct Jeton {
    GenreJeton genre;
    std::size_t index; // position in code points
    Vue valeur;        // a view of the text being tokenized, which outlives its tokens
};

enum class Politique { stricte, souple };

// The two zero-width joiners, U+200C and U+200D, are accepted after the first code point only. A
// digit cannot begin a name, so ":8080" holds none, and the numbers given to unnamed parts cannot
// equal a written name.
bool code_de_nom(char32_t c, bool premier) {
    if (c == U'$' || c == U'_') {
        return true;
    }
    if (premier) {
        return u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_ID_START) != 0;
    }
    return c == 0x200C || c == 0x200D ||
           u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_ID_CONTINUE) != 0;
}

// Cuts a text into tokens in one pass. index_ is the start of the token being read and suivant_
// the position after what has been read of it. An object serves for one text, since executer moves
// its tokens out.
class Tokeniseur {
public:
    Tokeniseur(Vue entree, Politique politique) : entree_(entree), politique_(politique) {}

    Resultat<std::vector<Jeton>> executer() {
        const std::size_t n = entree_.size();
        jetons_.reserve(n + 1); // at most one token per code point, and the end
        while (index_ < n) {
            const char32_t c = entree_[index_];
            suivant_ = index_ + 1;
            if (c == U'*') {
                ajouter_defaut(GenreJeton::asterisque);
            } else if (c == U'+' || c == U'?') {
                ajouter_defaut(GenreJeton::autre_modificateur);
            } else if (c == U'\\') {
                // A final backslash has nothing to escape. Under the lenient policy erreur has
                // already moved index_ past it, so the loop simply ends.
                if (index_ == n - 1) {
                    if (!erreur(suivant_, index_)) {
                        return Echec(echec_);
                    }
                    continue;
                }
                // The value starts after the backslash and is one code point long, whatever that
                // code point is: in "\{" the brace becomes plain text.
                const std::size_t echappe = suivant_;
                suivant_ = echappe + 1;
                ajouter(GenreJeton::caractere_echappe, suivant_, echappe, suivant_ - echappe);
            } else if (c == U'{') {
                ajouter_defaut(GenreJeton::ouvrant);
            } else if (c == U'}') {
                ajouter_defaut(GenreJeton::fermant);
            } else if (c == U':') {
                if (!lire_nom()) {
                    return Echec(echec_);
                }
            } else if (c == U'(') {
                if (!lire_regexp()) {
                    return Echec(echec_);
                }
            } else {
                ajouter_defaut(GenreJeton::caractere);
            }
        }
        // The end token has an empty value and the position just past the last code point. The
        // constructor string parser subtracts positions to cut a component out, and this one
        // closes the last component.
        ajouter(GenreJeton::fin, index_, index_, 0);
        return std::move(jetons_);
    }

private:
    void ajouter(GenreJeton genre, std::size_t position_suivante, std::size_t position_valeur,
                 std::size_t longueur) {
        // index_ still holds the token's start here, so it may be advanced only after the push.
        jetons_.push_back({genre, index_, entree_.substr(position_valeur, longueur)});
        index_ = position_suivante;
    }
    void ajouter_defaut(GenreJeton genre) { ajouter(genre, suivant_, index_, suivant_ - index_); }

    // The lenient policy records the fault as a token and goes on; the strict one stops.
    bool erreur(std::size_t position_suivante, std::size_t position_valeur) {
        if (politique_ == Politique::stricte) {
            echec_ = fmt::format("caractère inattendu à la position {}", position_valeur);
            return false;
        }
        ajouter(GenreJeton::caractere_invalide, position_suivante, position_valeur,
                position_suivante - position_valeur);
        return true;
    }

    // Reads the name after a ":". When no name can begin there, the fault covers the ":" alone. In
    // "site:8080" the lenient reading thus still yields a colon, which caractere_simple recognises
    // as the start of the port.
    bool lire_nom() {
        const std::size_t debut = suivant_;
        std::size_t position = debut;
        while (position < entree_.size() && code_de_nom(entree_[position], position == debut)) {
            ++position;
        }
        if (position <= debut) {
            return erreur(debut, index_);
        }
        ajouter(GenreJeton::nom, position, debut, position - debut);
        return true;
    }

    // Reads an expression in parentheses up to the ")" that matches. Only ASCII is accepted, a
    // leading "?" is refused, and an inner "(" must be followed by "?", so a plain capturing group
    // inside the expression is refused.
    bool lire_regexp() {
        const std::size_t n = entree_.size();
        const std::size_t debut = suivant_;
        std::size_t position = debut;
        int profondeur = 1;
        while (position < n) {
            const char32_t c = entree_[position];
            std::size_t apres = position + 1;
            if (c > 0x7F || (position == debut && c == U'?')) {
                return erreur(debut, index_);
            }
            if (c == U'\\') {
                // An escaped character is skipped together with its backslash, so "\)" does not
                // close the expression.
                if (position == n - 1 || entree_[apres] > 0x7F) {
                    return erreur(debut, index_);
                }
                position = apres + 1;
                continue;
            }
            if (c == U')') {
                if (--profondeur == 0) {
                    position = apres;
                    break;
                }
            } else if (c == U'(') {
                ++profondeur;
                if (position == n - 1 || entree_[apres] != U'?') {
                    return erreur(debut, index_);
                }
            }
            position = apres;
        }
        // The depth is tested first: it is not zero when the text ends early, even directly after
        // "(", where the subtraction would wrap around. With depth zero, position is already past
        // the closing parenthesis, so a result of 0 means the empty group "()".
        if (profondeur != 0 || position - debut - 1 == 0) {
            return erreur(debut, index_);
        }
        ajouter(GenreJeton::regexp, position, debut, position - debut - 1);
        return true;
    }

    Vue entree_;
    Politique politique_;
    std::vector<Jeton> jetons_;
    std::size_t index_ = 0;
    std::size_t suivant_ = 0;
    std::string echec_;
};

// ---------------------------------------------------------------------------------------------
// Encoding of the fixed text of each component, as the standard's canonicalisation does.

using Encodeur = Resultat<std::string> (*)(std::string_view);

// Takes in control characters, DEL and every byte of a non-ASCII UTF-8 sequence. The sets below
// all include this one, so text encoded with any of them is pure ASCII.
bool hors_c0(unsigned char c) {
    return c < 0x20 || c > 0x7E;
}
bool ensemble_fragment(unsigned char c) {
    return hors_c0(c) || c == ' ' || c == '"' || c == '<' || c == '>' || c == '`';
}
bool ensemble_requete(unsigned char c) {
    return hors_c0(c) || c == ' ' || c == '"' || c == '#' || c == '<' || c == '>';
}
// The query of a special scheme's address, as the standard's dummy address (https) has it.
bool ensemble_requete_speciale(unsigned char c) {
    return ensemble_requete(c) || c == '\'';
}
bool ensemble_chemin(unsigned char c) {
    return ensemble_requete(c) || c == '?' || c == '^' || c == '`' || c == '{' || c == '}';
}
bool ensemble_utilisateur(unsigned char c) {
    return ensemble_chemin(c) || c == '/' || c == ':' || c == ';' || c == '=' || c == '@' ||
           (c >= '[' && c <= '^') || c == '|';
}

// "%" is in none of the sets, so existing escapes pass through unchanged and a second application
// changes nothing: "a b%20" becomes "a%20b%20".
template <class Ensemble> std::string pourcent(std::string_view v, Ensemble dans_ensemble) {
    std::string sortie;
    for (char brut : v) {
        const auto c = static_cast<unsigned char>(brut);
        if (dans_ensemble(c)) {
            sortie += fmt::format("%{:02X}", c);
        } else {
            sortie += brut;
        }
    }
    return sortie;
}

Resultat<std::string> encoder_protocole(std::string_view v) {
    if (v.empty()) {
        return std::string();
    }
    const auto alpha = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); };
    const auto suite = [&](char c) {
        return alpha(c) || (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.';
    };
    // Each piece of fixed text is checked by itself: for the pattern "http{s}?" this runs once on
    // "http" and once on "s".
    if (!alpha(v.front()) || !std::all_of(v.begin(), v.end(), suite)) {
        return Echec(fmt::format("schéma « {} » invalide", v));
    }
    return en_ascii_minuscule(std::string(v));
}

Resultat<std::string> encoder_utilisateur(std::string_view v) {
    return pourcent(v, ensemble_utilisateur);
}

// --- Hosts of special schemes, as the URL standard's host parser gives them.

std::vector<std::string_view> etiquettes(std::string_view hote) {
    std::vector<std::string_view> parties;
    for (std::size_t debut = 0;;) {
        const std::size_t point = hote.find('.', debut);
        // When no dot is left, point is npos and the length exceeds the rest, which substr cuts at
        // the end. The list is never empty: "" gives one empty label, and "a." gives "a" and an
        // empty one.
        parties.push_back(hote.substr(debut, point - debut));
        if (point == std::string_view::npos) {
            return parties;
        }
        debut = point + 1;
    }
}

// The standard's IPv4 number: "0x" hexadecimal, a leading "0" octal, else decimal. Values past
// 2^32 are kept as 2^32 + 1, which every range check refuses.
std::optional<std::uint64_t> nombre_ipv4(std::string_view v) {
    if (v.empty()) {
        return std::nullopt;
    }
    int base = 10;
    // The hexadecimal test precedes the octal one because both begin with "0": "0x1F" is 31, "017"
    // is 15, and a single "0" stays decimal.
    if (v.size() >= 2 && v[0] == '0' && (v[1] == 'x' || v[1] == 'X')) {
        base = 16;
        v.remove_prefix(2);
    } else if (v.size() >= 2 && v[0] == '0') {
        base = 8;
        v.remove_prefix(1);
    }
    constexpr std::uint64_t TROP = (std::uint64_t{1} << 32) + 1;
    if (v.empty()) {
        // Only a bare "0x" has nothing left at this point, and it counts as zero.
        return 0;
    }
    std::uint64_t n = 0;
    const auto [fin, erreur] = std::from_chars(v.data(), v.data() + v.size(), n, base);
    // from_chars stops at the first character that is no digit of the base, so anything left over,
    // such as the 9 of "09", means that the label is no number. On overflow it still passes over
    // all the digits, which lets the range test below have its turn.
    if (fin != v.data() + v.size()) {
        return std::nullopt;
    }
    if (erreur == std::errc::result_out_of_range) {
        return TROP;
    }
    if (erreur != std::errc()) {
        return std::nullopt;
    }
    return std::min(n, TROP);
}

// The host's last label (a final empty one aside) is a number: the host is an IPv4 address.
bool finit_par_un_nombre(std::string_view hote) {
    auto parties = etiquettes(hote);
    if (parties.back().empty()) {
        if (parties.size() == 1) {
            return false;
        }
        parties.pop_back();
    }
    const std::string_view derniere = parties.back();
    if (!derniere.empty() && std::all_of(derniere.begin(), derniere.end(),
                                         [](char c) { return c >= '0' && c <= '9'; })) {
        return true;
    }
    return nombre_ipv4(derniere).has_value();
}

std::optional<std::string> ipv4(std::string_view hote) {
    auto parties = etiquettes(hote);
    if (parties.back().empty() && parties.size() > 1) {
        parties.pop_back();
    }
    if (parties.size() > 4) {
        return std::nullopt;
    }
    std::vector<std::uint64_t> nombres;
    for (auto partie : parties) {
        auto n = nombre_ipv4(partie);
        if (!n) {
            return std::nullopt;
        }
        nombres.push_back(*n);
    }
    for (std::size_t i = 0; i + 1 < nombres.size(); ++i) {
        if (nombres[i] > 255) {
            return std::nullopt;
        }
    }
    // With four numbers the last must be below 2^8, with two below 2^24, with one below 2^32. The
    // value that nombre_ipv4 gives for an oversized number fails in each case.
    if (nombres.back() >= (std::uint64_t{1} << (8 * (5 - nombres.size())))) {
        return std::nullopt;
    }
    std::uint64_t adresse = nombres.back();
    for (std::size_t i = 0; i + 1 < nombres.size(); ++i) {
        // Every number but the last is one byte, placed from the top: the first is shifted by 24
        // bits, the second by 16, the third by 8. The limit tested above keeps the last number
        // clear of them.
        adresse += nombres[i] << (8 * (3 - i));
    }
    return fmt::format("{}.{}.{}.{}", (adresse >> 24) & 0xFF, (adresse >> 16) & 0xFF,
                       (adresse >> 8) & 0xFF, adresse & 0xFF);
}

// The two are kept apart for encoder_hote, whose message tells a malformed host from an
// unsupported international name. lire_adresse treats both as an address that cannot be read.
enum class RefusHote { invalide, idna };

// A domain of a special scheme: escapes decoded, ASCII lower-cased, an address ending in a
// number read as IPv4. A name that would need IDNA (non-ASCII, or a label "xn--") is refused:
// the engine does not carry IDNA, and a name it cannot canonicalise must never match loosely.
std::expected<std::string, RefusHote> domaine(std::string_view v) {
    // A "%" that is no escape stays a "%", which no host may hold.
    const auto escapes = boost::urls::make_pct_string_view(v);
    if (!escapes) {
        return std::unexpected(RefusHote::invalide);
    }
    // Decoding comes before the checks, so an escaped character is judged as what it stands for:
    // "%2F" becomes "/" and is refused below, while "%41" becomes "a".
    std::string hote = en_ascii_minuscule(escapes->decode());
    if (hote.empty()) {
        return std::unexpected(RefusHote::invalide);
    }
    if (std::any_of(hote.begin(), hote.end(),
                    [](char c) { return static_cast<unsigned char>(c) > 0x7F; })) {
        return std::unexpected(RefusHote::idna);
    }
    // Any label may carry the prefix, not just the first. The lower-casing above makes the test
    // catch "XN--" as well.
    for (auto etiquette : etiquettes(hote)) {
        if (etiquette.starts_with("xn--")) {
            return std::unexpected(RefusHote::idna);
        }
    }
    constexpr std::string_view interdits = " #%/:<>?@[\\]^|";
    for (char c : hote) {
        const auto o = static_cast<unsigned char>(c);
        if (o < 0x20 || o == 0x7F || interdits.find(c) != std::string_view::npos) {
            return std::unexpected(RefusHote::invalide);
        }
    }
    if (finit_par_un_nombre(hote)) {
        auto adresse = ipv4(hote);
        if (!adresse) {
            return std::unexpected(RefusHote::invalide);
        }
        return std::move(*adresse);
    }
    return hote;
}

Resultat<std::string> encoder_hote(std::string_view v) {
    // An empty host is legitimate in a pattern, so it must return before domaine, which refuses
    // empty text.
    if (v.empty()) {
        return std::string();
    }
    auto hote = domaine(v);
    if (!hote) {
        if (hote.error() == RefusHote::idna) {
            return Echec(fmt::format(
                "hôte « {} » : les noms internationaux (IDNA) ne sont pas pris en charge", v));
        }
        return Echec(fmt::format("hôte « {} » invalide", v));
    }
    return std::move(*hote);
}

Resultat<std::string> encoder_hote_ipv6(std::string_view v) {
    // Only the alphabet is checked, because the fixed text may be just a piece of an address with
    // pattern groups around it. Lower case agrees with what serialiser_ipv6 writes for addresses.
    for (char c : v) {
        const bool hexa =
            (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
        if (!hexa && c != '[' && c != ']' && c != ':') {
            return Echec(fmt::format("hôte IPv6 « {} » invalide", v));
        }
    }
    return en_ascii_minuscule(std::string(v));
}

Resultat<std::string> encoder_port(std::string_view v) {
    if (v.empty()) {
        return std::string();
    }
    unsigned long valeur = 0;
    for (char c : v) {
        if (c < '0' || c > '9') {
            return Echec(fmt::format("port « {} » invalide", v));
        }
        valeur = valeur * 10 + static_cast<unsigned long>(c - '0');
        // Testing after each digit keeps the running value far from overflow, however long the
        // text is.
        if (valeur > 65535) {
            return Echec(fmt::format("port « {} » invalide", v));
        }
    }
    // Writing the number back drops leading zeros: "0080" becomes "80".
    return std::to_string(valeur);
}

bool segment_point(std::string_view s) {
    return s == "." || en_ascii_minuscule(std::string(s)) == "%2e";
}
bool segment_deux_points(std::string_view s) {
    const std::string m = en_ascii_minuscule(std::string(s));
    return m == ".." || m == ".%2e" || m == "%2e." || m == "%2e%2e";
}

// A special scheme's path: percent-encoded, with its "." and ".." segments resolved.
Resultat<std::string> encoder_chemin(std::string_view v) {
    if (v.empty()) {
        return std::string();
    }
    const bool barre = v.front() == '/';
    // Fixed text need not begin with "/", as it may follow a group. "/-" is then put in front for
    // the work and cut off at the end. The dash keeps a leading ".." from being read as a whole
    // segment: ".." becomes "/-..", and then ".." again.
    const std::string complet = barre ? std::string(v) : "/-" + std::string(v);
    std::vector<std::string> segments;
    std::string tampon;
    std::size_t i = complet.front() == '/' || complet.front() == '\\' ? 1 : 0;
    // The loop makes one turn past the last character, so the final segment is closed by the same
    // code as the others. complet is read only when fin is false.
    for (;; ++i) {
        const bool fin = i == complet.size();
        const char c = fin ? '\0' : complet[i];
        if (fin || c == '/' || c == '\\') {
            if (segment_deux_points(tampon)) {
                if (!segments.empty()) {
                    segments.pop_back();
                }
                // A dot segment at the very end leaves an empty segment, hence a final slash:
                // "/a/.." becomes "/" and "/a/." becomes "/a/".
                if (fin) {
                    segments.emplace_back();
                }
            } else if (segment_point(tampon)) {
                if (fin) {
                    segments.emplace_back();
                }
            } else {
                segments.push_back(tampon);
            }
            tampon.clear();
            if (fin) {
                break;
            }
        } else {
            // Encoding does not decode, so an escaped dot is still "%2e" in tampon. That is why
            // the two dot tests accept this form.
            tampon += pourcent(std::string_view(&complet[i], 1), ensemble_chemin);
        }
    }
    std::string sortie;
    for (const auto& s : segments) {
        sortie += '/';
        sortie += s;
    }
    return barre ? sortie : sortie.substr(std::min<std::size_t>(2, sortie.size()));
}

Resultat<std::string> encoder_chemin_opaque(std::string_view v) {
    // An opaque path is not cut into segments: dots, spaces and quotes stay as written.
    return pourcent(v, hors_c0);
}
Resultat<std::string> encoder_requete(std::string_view v) {
    return pourcent(v, ensemble_requete_speciale);
}
Resultat<std::string> encoder_fragment(std::string_view v) {
    return pourcent(v, ensemble_fragment);
}

// ---------------------------------------------------------------------------------------------
// Pattern string parser (strict tokens) and compilation of one component.

struct Options {
    // A segment such as ":id" stops before this code point. Without a delimiter it may take any.
    std::optional<char32_t> delimiteur;
    // The character which, standing unescaped just before a name, an expression or a wildcard,
    // becomes part of it, so that a modifier covers both.
    std::optional<char32_t> prefixe;
};
constexpr Options OPTIONS_DEFAUT{};
// A name in a host stops at a dot, but the dot before it is not a prefix: in "a.:b?" the dot stays
// required.
constexpr Options OPTIONS_HOTE{U'.', std::nullopt};
constexpr Options OPTIONS_CHEMIN{U'/', U'/'};

std::string echapper_regexp(Vue v) {
    constexpr std::u32string_view speciaux = U".+*?^${}()[]|/\\";
    Texte sortie;
    for (char32_t c : v) {
        if (speciaux.find(c) != Vue::npos) {
            sortie += U'\\';
        }
        sortie += c;
    }
    return encoder(sortie);
}

// The expression that a plain segment stands for, used only to recognise a group that spells it
// out. It is "[^\/]+?" in a path, "[^\.]+?" in a host and "[^]+?" where there is no delimiter.
std::string regexp_segment(const Options& o) {
    return "[^" + (o.delimiteur ? echapper_regexp(Vue(&*o.delimiteur, 1)) : std::string()) + "]+?";
}

// Parses one component's text into parts, reading the tokens once from left to right. Plain
// characters gather in en_attente_ until another kind of part, or the end, forces them out as one
// fixed part. An object serves for one text: its parts are moved out, and its names and position
// are not reset.
class AnalyseurMotif {
public:
    AnalyseurMotif(const Options& options, Encodeur encodeur)
        : options_(options), encodeur_(encodeur), segment_(regexp_segment(options)) {}

    Resultat<std::vector<Partie>> executer(Vue entree) {
        // The tokens are views of entree, so the caller's text must last through this call. The
        // parts hold their own copies.
        auto jetons = Tokeniseur(entree, Politique::stricte).executer();
        if (!jetons) {
            return Echec(jetons.error());
        }
        jetons_ = std::move(*jetons);
        parties_.reserve(jetons_.size());
        noms_.reserve(jetons_.size());
        auto parties = analyser();
        // The standard refuses a name at its second use, before anything after it is read: a
        // name used twice among those read comes first, whatever stopped the reading.
        if (auto doublon = premier_doublon()) {
            return Echec(fmt::format("le nom « {} » est employé deux fois", *doublon));
        }
        return parties;
    }

private:
    Resultat<std::vector<Partie>> analyser() {
        while (index_ < jetons_.size()) {
            // The character is taken before it is known whether a name or an expression follows
            // it. If none does, it joins the pending text further down.
            const Jeton* car = consommer(GenreJeton::caractere);
            const Jeton* nom = consommer(GenreJeton::nom);
            const Jeton* motif = consommer_regexp_ou_joker(nom);
            if (nom != nullptr || motif != nullptr) {
                Texte prefixe = car != nullptr ? Texte(car->valeur) : Texte();
                // Only the prefix character of the options sticks to the part. In a path, "/:id?"
                // makes the slash optional, while in "a:id?" the "a" stays required and joins the
                // pending text.
                if (!prefixe.empty() &&
                    !(options_.prefixe && prefixe == Texte(1, *options_.prefixe))) {
                    en_attente_ += prefixe;
                    prefixe.clear();
                }
                if (auto r = vider_en_attente(); !r) {
                    return Echec(r.error());
                }
                const Jeton* modificateur = consommer_modificateur();
                if (auto r = ajouter_partie(prefixe, nom, motif, Texte(), modificateur); !r) {
                    return Echec(r.error());
                }
                continue;
            }
            const Jeton* fixe = car != nullptr ? car : consommer(GenreJeton::caractere_echappe);
            if (fixe != nullptr) {
                en_attente_ += fixe->valeur;
                continue;
            }
            // A group holds a prefix, a name, an expression and a suffix, and any of them may be
            // absent. Groups do not nest: an inner "{" stands where the closing brace is expected,
            // and the parse fails.
            if (consommer(GenreJeton::ouvrant) != nullptr) {
                const Texte prefixe = consommer_texte();
                const Jeton* nom_groupe = consommer(GenreJeton::nom);
                const Jeton* motif_groupe = consommer_regexp_ou_joker(nom_groupe);
                const Texte suffixe = consommer_texte();
                if (consommer(GenreJeton::fermant) == nullptr) {
                    return Echec(attendu("}"));
                }
                const Jeton* modificateur = consommer_modificateur();
                if (auto r =
                        ajouter_partie(prefixe, nom_groupe, motif_groupe, suffixe, modificateur);
                    !r) {
                    return Echec(r.error());
                }
                continue;
            }
            if (auto r = vider_en_attente(); !r) {
                return Echec(r.error());
            }
            // Whatever is no part, no text and no group must be the end. A stray "}" fails here,
            // and so does a modifier with nothing to modify, as in "a+".
            if (consommer(GenreJeton::fin) == nullptr) {
                return Echec(attendu("fin"));
            }
        }
        return std::move(parties_);
    }

    // The name whose second use comes first: the names are entered in order into one flat
    // table sized once (open addressing), so each costs one probe or a few, in expected
    // linear time, where a node per name would outgrow the caches.
    std::optional<std::string> premier_doublon() const {
        constexpr std::uint32_t LIBRE = UINT32_MAX;
        std::size_t taille = 1;
        // The size is a power of two, so a mask can replace the modulo, and at least twice the
        // number of names, so a free slot always remains to end the probing. Three names give a
        // table of 8.
        while (taille < 2 * noms_.size()) {
            taille <<= 1;
        }
        std::vector<std::uint32_t> table(taille, LIBRE);
        const std::hash<std::string_view> hacher;
        for (std::uint32_t i = 0; i < noms_.size(); ++i) {
            // The table holds indices into noms_. Two names are compared only when one's probing
            // lands on the other's slot; unequal ones just move on to the next slot, wrapping at
            // the end.
            for (std::size_t place = hacher(noms_[i]) & (taille - 1);;
                 place = (place + 1) & (taille - 1)) {
                if (table[place] == LIBRE) {
                    table[place] = i;
                    break;
                }
                if (noms_[table[place]] == noms_[i]) {
                    return noms_[i];
                }
            }
        }
        return std::nullopt;
    }

    // Gives the current token and steps past it when it is of this kind; otherwise it returns null
    // and the position stays. The pointers remain valid because jetons_ does not change once
    // parsing has begun.
    const Jeton* consommer(GenreJeton genre) {
        if (index_ >= jetons_.size() || jetons_[index_].genre != genre) {
            return nullptr;
        }
        return &jetons_[index_++];
    }
    const Jeton* consommer_modificateur() {
        const Jeton* j = consommer(GenreJeton::autre_modificateur);
        return j != nullptr ? j : consommer(GenreJeton::asterisque);
    }
    const Jeton* consommer_regexp_ou_joker(const Jeton* nom) {
        const Jeton* j = consommer(GenreJeton::regexp);
        // After a name, "*" is left for consommer_modificateur: ":id*" repeats a segment, while
        // "*" without a name is the full wildcard.
        if (nom == nullptr && j == nullptr) {
            j = consommer(GenreJeton::asterisque);
        }
        return j;
    }
    Texte consommer_texte() {
        Texte sortie;
        for (;;) {
            const Jeton* j = consommer(GenreJeton::caractere);
            if (j == nullptr) {
                j = consommer(GenreJeton::caractere_echappe);
            }
            if (j == nullptr) {
                return sortie;
            }
            sortie += j->valeur;
        }
    }
    std::string attendu(std::string_view quoi) const {
        const std::size_t position = index_ < jetons_.size() ? jetons_[index_].index : 0;
        return fmt::format("« {} » attendu à la position {}", quoi, position);
    }

    Resultat<std::string> encoder_texte(const Texte& t) const { return encodeur_(encoder(t)); }

    Resultat<void> vider_en_attente() {
        if (en_attente_.empty()) {
            return {};
        }
        auto valeur = encoder_texte(en_attente_);
        // Emptied before the result is tested, so the pending text is spent whether or not the
        // encoder accepts it.
        en_attente_.clear();
        if (!valeur) {
            return Echec(valeur.error());
        }
        Partie p;
        p.valeur = std::move(*valeur);
        parties_.push_back(std::move(p));
        return {};
    }

    // Turns a name, an expression or a group into one part with its modifier. Any pending text is
    // flushed before the new part is added, which keeps the parts in the order of the pattern.
    Resultat<void> ajouter_partie(const Texte& prefixe, const Jeton* nom, const Jeton* motif,
                                  const Texte& suffixe, const Jeton* jeton_modificateur) {
        Modificateur modificateur = Modificateur::aucun;
        if (jeton_modificateur != nullptr) {
            const char32_t m = jeton_modificateur->valeur.front();
            modificateur = m == U'?'   ? Modificateur::optionnel
                           : m == U'*' ? Modificateur::zero_ou_plus
                                       : Modificateur::un_ou_plus;
        }
        // "{abc}" without a modifier means the same as "abc", so its text joins what is pending.
        // The suffix is empty here: with nothing between the two, consommer_texte has already put
        // all the text in the prefix.
        if (nom == nullptr && motif == nullptr && modificateur == Modificateur::aucun) {
            en_attente_ += prefixe;
            return {};
        }
        if (auto r = vider_en_attente(); !r) {
            return r;
        }
        // Plain text with a modifier, such as "{s}?", becomes a fixed part that carries the
        // modifier. An empty group, "{}?", adds nothing.
        if (nom == nullptr && motif == nullptr) {
            if (prefixe.empty()) {
                return {};
            }
            auto valeur = encoder_texte(prefixe);
            if (!valeur) {
                return Echec(valeur.error());
            }
            Partie p;
            p.valeur = std::move(*valeur);
            p.modificateur = modificateur;
            parties_.push_back(std::move(p));
            return {};
        }
        Partie p;
        p.modificateur = modificateur;
        if (motif == nullptr) {
            p.genre = GenrePartie::segment;
        } else if (motif->genre == GenreJeton::asterisque) {
            p.genre = GenrePartie::tout;
        } else {
            // A written-out wildcard is the wildcard itself; any other expression needs a
            // regular-expression engine this matcher does not carry.
            const std::string expression = encoder(motif->valeur);
            if (expression == segment_) {
                p.genre = GenrePartie::segment;
            } else if (expression == ".*") {
                p.genre = GenrePartie::tout;
            } else {
                return Echec(fmt::format(
                    "le groupe d'expression régulière « ({}) » n'est pas pris en charge",
                    expression));
            }
        }
        // Only the check of repeated names needs the name: the matcher does not.
        noms_.push_back(nom != nullptr ? encoder(nom->valeur) : std::to_string(prochain_numero_++));
        // Prefix and suffix go through the same encoder as fixed text, each by itself, since the
        // value between them is known only when an address is tested.
        auto pre = encoder_texte(prefixe);
        if (!pre) {
            return Echec(pre.error());
        }
        auto suf = encoder_texte(suffixe);
        if (!suf) {
            return Echec(suf.error());
        }
        p.prefixe = std::move(*pre);
        p.suffixe = std::move(*suf);
        parties_.push_back(std::move(p));
        return {};
    }

    Options options_;
    Encodeur encodeur_;
    std::string segment_;
    std::vector<Jeton> jetons_;
    std::size_t index_ = 0;
    std::vector<Partie> parties_;
    std::vector<std::string> noms_; // of the named and numbered parts, in order
    // Plain text not yet made into a part, in code points and not yet encoded.
    Texte en_attente_;
    unsigned prochain_numero_ = 0;
};

// ---------------------------------------------------------------------------------------------
// The automaton of a component: the standard's regular expression for its parts, built by
// Thompson's construction. Each fragment has an entry node and an exit node (a join not yet
// linked); fragments are built afresh wherever the expression repeats one.

class Constructeur {
public:
    // Reserves node 0 before any fragment exists, so that terminer can make it the entry whatever
    // was built first.
    Constructeur() { noeud(Noeud::Genre::saut); }

    // sortie is a join with no link yet, which whatever follows will use. A fragment can therefore
    // be placed only once.
    struct Fragment {
        std::uint32_t entree;
        std::uint32_t sortie;
    };

    Fragment vide() {
        // One node serves as entry and exit; joining something after it simply gives that node its
        // first link.
        const auto n = noeud(Noeud::Genre::saut);
        return {n, n};
    }
    Fragment texte(Vue t) {
        // Each character adds a consuming node and a join, so "ab" makes five nodes: the empty
        // start and two per character. Empty text gives just the empty start.
        Fragment f = vide();
        for (char32_t c : t) {
            const auto n = noeud(Noeud::Genre::caractere, c);
            const auto fin = noeud(Noeud::Genre::saut);
            noeuds_[n].suite = fin;
            f = suite(f, {n, fin});
        }
        return f;
    }
    // One code point of the class: a segment's (not the delimiter) or the full wildcard's (not a
    // line terminator).
    Fragment classe(Noeud::Genre genre) {
        const auto n = noeud(genre);
        const auto fin = noeud(Noeud::Genre::saut);
        noeuds_[n].suite = fin;
        return {n, fin};
    }
    Fragment suite(Fragment a, Fragment b) {
        lier(a.sortie, b.entree);
        return {a.entree, b.sortie};
    }
    // debut links both to f and to fin, so a run may pass through f or step around it.
    Fragment optionnel(Fragment f) {
        const auto debut = noeud(Noeud::Genre::saut);
        const auto fin = noeud(Noeud::Genre::saut);
        lier(debut, f.entree);
        lier(debut, fin);
        lier(f.sortie, fin);
        return {debut, fin};
    }
    // boucle is both the entry and the turning point: from it a run goes through f once more or
    // leaves, so zero passes are allowed.
    Fragment etoile(Fragment f) {
        const auto boucle = noeud(Noeud::Genre::saut);
        const auto fin = noeud(Noeud::Genre::saut);
        lier(boucle, f.entree);
        lier(boucle, fin);
        lier(f.sortie, boucle);
        return {boucle, fin};
    }
    // Unlike in etoile, the entry is f's own, and boucle is reached only after f. At least one
    // pass is therefore required.
    Fragment plus(Fragment f) {
        const auto boucle = noeud(Noeud::Genre::saut);
        const auto fin = noeud(Noeud::Genre::saut);
        lier(f.sortie, boucle);
        lier(boucle, f.entree);
        lier(boucle, fin);
        return {f.entree, fin};
    }

    // The whole expression, anchored at both ends: node 0 is the entry.
    std::vector<Noeud> terminer(Fragment f) {
        // Moving the nodes out ends the builder's use: node 0 goes with them.
        lier(0, f.entree);
        lier(f.sortie, noeud(Noeud::Genre::accepte));
        return std::move(noeuds_);
    }

private:
    std::uint32_t noeud(Noeud::Genre genre, char32_t c = 0) {
        Noeud n;
        n.genre = genre;
        n.caractere = c;
        noeuds_.push_back(n);
        return static_cast<std::uint32_t>(noeuds_.size() - 1);
    }
    void lier(std::uint32_t de, std::uint32_t vers) {
        // A node has room for two links, filled in order; a third would overwrite the second. The
        // constructions above give a join two links at most.
        Noeud& n = noeuds_[de];
        (n.suite == Noeud::AUCUN ? n.suite : n.autre) = vers;
    }

    std::vector<Noeud> noeuds_;
};

std::vector<Noeud> construire_automate(const std::vector<Partie>& parties) {
    Constructeur c;
    using Fragment = Constructeur::Fragment;
    // faire builds a new fragment at each call and is called once here, since the repetition
    // methods link the fragment they are given.
    const auto modifier = [&](Modificateur m, auto faire) {
        switch (m) {
        case Modificateur::aucun:
            return faire();
        case Modificateur::optionnel:
            return c.optionnel(faire());
        case Modificateur::zero_ou_plus:
            return c.etoile(faire());
        case Modificateur::un_ou_plus:
            return c.plus(faire());
        }
        return faire();
    };
    Fragment tout = c.vide();
    for (const Partie& p : parties) {
        // Dereferencing decoder's result requires valid UTF-8. The encoders give pure ASCII, so
        // this holds for the value, the prefix and the suffix alike.
        const auto fixe = [&](const std::string& t) { return c.texte(*decoder(t)); };
        if (p.genre == GenrePartie::texte_fixe) {
            tout = c.suite(tout, modifier(p.modificateur, [&] { return fixe(p.valeur); }));
            continue;
        }
        // "[^delimiter]+?" for a segment, ".*" for the full wildcard.
        const auto atome = [&] {
            // A segment needs at least one code point, while the full wildcard may be empty.
            // Greedy or not makes no difference, as the automaton answers only yes or no.
            return p.genre == GenrePartie::segment ? c.plus(c.classe(Noeud::Genre::segment))
                                                   : c.etoile(c.classe(Noeud::Genre::tout));
        };
        Fragment f{};
        if (p.prefixe.empty() && p.suffixe.empty()) {
            f = modifier(p.modificateur, atome);
        } else if (p.modificateur == Modificateur::aucun ||
                   p.modificateur == Modificateur::optionnel) {
            f = modifier(p.modificateur, [&] {
                return c.suite(c.suite(fixe(p.prefixe), atome()), fixe(p.suffixe));
            });
        } else {
            // prefix, value, then (suffix, prefix, value) any number of times, then the suffix.
            f = c.suite(fixe(p.prefixe), atome());
            // For "/:p+" on "/a/b", the first prefix and value take "/a" and one turn of the loop
            // takes "/b". The prefix, suffix and value are built again for the loop because the
            // first ones are already linked.
            f = c.suite(f, c.etoile(c.suite(c.suite(fixe(p.suffixe), fixe(p.prefixe)), atome())));
            f = c.suite(f, fixe(p.suffixe));
            if (p.modificateur == Modificateur::zero_ou_plus) {
                // Zero or more is the "one or more" form made optional as a whole: "/:p*" accepts
                // the empty text but not a lone "/".
                f = c.optionnel(f);
            }
        }
        tout = c.suite(tout, f);
    }
    return c.terminer(tout);
}

Resultat<Composante> compiler_composante(std::string_view source, Encodeur encodeur,
                                         const Options& options) {
    auto entree = decoder(source);
    if (!entree) {
        return Echec(std::string("texte UTF-8 invalide"));
    }
    auto parties = AnalyseurMotif(options, encodeur).executer(*entree);
    if (!parties) {
        return Echec(parties.error());
    }
    Composante c;
    c.source = std::string(source);
    c.automate = construire_automate(*parties);
    // The segment nodes do not hold the delimiter themselves, so it must travel with the automaton
    // for Execution to test it.
    c.delimiteur = options.delimiteur;
    return c;
}

// An empty port means that the scheme has no default, as for "file".
constexpr std::array<std::pair<std::string_view, std::string_view>, 6> SCHEMAS_SPECIAUX = {{
    {"ftp", "21"},
    {"file", ""},
    {"http", "80"},
    {"https", "443"},
    {"ws", "80"},
    {"wss", "443"},
}};

bool schema_special(std::string_view schema) {
    return std::any_of(SCHEMAS_SPECIAUX.begin(), SCHEMAS_SPECIAUX.end(),
                       [&](const auto& s) { return s.first == schema; });
}

std::string_view port_par_defaut(std::string_view schema) {
    for (const auto& [nom, port] : SCHEMAS_SPECIAUX) {
        if (nom == schema) {
            return port;
        }
    }
    // A scheme outside the table gives the same empty answer as "file". lire_adresse compares it
    // only with a port that is present, so the two are never equal there.
    return {};
}

// The standard tests the compiled protocol against each special scheme, in the list's order.
bool protocole_special(const Composante& protocole) {
    // One match is enough, so a protocol pattern that covers several schemes counts as special:
    // "http{s}?" does, and so does "*".
    return std::any_of(SCHEMAS_SPECIAUX.begin(), SCHEMAS_SPECIAUX.end(),
                       [&](const auto& s) { return protocole.correspond(s.first); });
}

// ---------------------------------------------------------------------------------------------
// Constructor string parser.

enum class Etat {
    // No border found yet: the text may begin with a protocol or be a relative pattern.
    init,
    protocole,
    // The authority has begun, but it is not known whether user information comes first. An "@" or
    // the end of the authority decides, and the same tokens are then read again as the user or the
    // host.
    autorite,
    utilisateur,
    mot_de_passe,
    hote,
    port,
    chemin,
    requete,
    fragment,
    fini,
};

std::optional<Composant> composant_de(Etat e) {
    switch (e) {
    case Etat::protocole:
        return Composant::protocole;
    case Etat::utilisateur:
        return Composant::utilisateur;
    case Etat::mot_de_passe:
        return Composant::mot_de_passe;
    case Etat::hote:
        return Composant::hote;
    case Etat::port:
        return Composant::port;
    case Etat::chemin:
        return Composant::chemin;
    case Etat::requete:
        return Composant::requete;
    case Etat::fragment:
        return Composant::fragment;
    default:
        // init, autorite and fini stand for no component, so changer_etat records nothing on
        // leaving them.
        return std::nullopt;
    }
}

class AnalyseurChaine {
public:
    explicit AnalyseurChaine(Vue entree) : entree_(entree) {}

    Resultat<Init> executer() {
        auto jetons = Tokeniseur(entree_, Politique::souple).executer();
        if (!jetons) {
            return Echec(jetons.error());
        }
        jetons_ = std::move(*jetons);
        while (index_ < jetons_.size()) {
            // A rewind or a change of state moves index_ itself and sets this to 0, so the token
            // it lands on is looked at in the new state instead of being stepped over.
            increment_ = 1;
            if (jetons_[index_].genre == GenreJeton::fin) {
                // No protocol was found, so the text is a relative pattern that begins with a
                // fragment, a query or a path. The components before it stay unset, which
                // Motif::compiler reads as "*".
                if (etat_ == Etat::init) {
                    rembobiner();
                    if (prefixe_fragment()) {
                        changer_etat(Etat::fragment, 1);
                    } else if (prefixe_requete()) {
                        changer_etat(Etat::requete, 1);
                    } else {
                        changer_etat(Etat::chemin, 0);
                    }
                    index_ += increment_;
                    continue;
                }
                if (etat_ == Etat::autorite) {
                    rembobiner_vers(Etat::hote);
                    index_ += increment_;
                    continue;
                }
                changer_etat(Etat::fini, 0);
                break;
            }
            if (jetons_[index_].genre == GenreJeton::ouvrant) {
                ++profondeur_groupe_;
                index_ += increment_;
                continue;
            }
            // Signs inside braces belong to the component that holds the group, so none of them
            // may act as a border. The closing brace goes on to avancer, where it is a border in
            // no state.
            if (profondeur_groupe_ > 0) {
                if (jetons_[index_].genre == GenreJeton::fermant) {
                    --profondeur_groupe_;
                } else {
                    index_ += increment_;
                    continue;
                }
            }
            if (auto r = avancer(); !r) {
                return Echec(r.error());
            }
            index_ += increment_;
        }
        // A host without a port stands for the default port, written as empty text. Left unset,
        // the port would become "*" and match any.
        if (resultat_[Composant::hote] && !resultat_[Composant::port]) {
            resultat_[Composant::port] = std::string();
        }
        return std::move(resultat_);
    }

private:
    // Examines one token in the current state. A border changes the state or rewinds; any other
    // token changes nothing, and the increment in executer then leaves it inside the current
    // component.
    Resultat<void> avancer() {
        switch (etat_) {
        case Etat::init:
            if (caractere_simple(index_, U':')) {
                rembobiner_vers(Etat::protocole);
            }
            break;
        case Etat::protocole:
            if (caractere_simple(index_, U':')) {
                // The protocol is compiled at once because two later choices need to know whether
                // it is special: whether an authority follows even without "//", and which path to
                // fill in when none is written.
                if (auto r = calculer_protocole_special(); !r) {
                    return r;
                }
                Etat suivant = Etat::chemin;
                // Counts the ":" alone; when "//" follows, the jump covers all three tokens.
                std::size_t saut = 1;
                if (caractere_simple(index_ + 1, U'/') && caractere_simple(index_ + 2, U'/')) {
                    suivant = Etat::autorite;
                    saut = 3;
                } else if (protocole_special_) {
                    suivant = Etat::autorite;
                }
                changer_etat(suivant, saut);
            }
            break;
        case Etat::autorite:
            // An "@" found before the authority ends shows that user information came first, so
            // the authority is read again from its start.
            if (caractere_simple(index_, U'@')) {
                rembobiner_vers(Etat::utilisateur);
            } else if (caractere_simple(index_, U'/') || prefixe_requete() || prefixe_fragment()) {
                rembobiner_vers(Etat::hote);
            }
            break;
        case Etat::utilisateur:
            if (caractere_simple(index_, U':')) {
                changer_etat(Etat::mot_de_passe, 1);
            } else if (caractere_simple(index_, U'@')) {
                changer_etat(Etat::hote, 1);
            }
            break;
        case Etat::mot_de_passe:
            if (caractere_simple(index_, U'@')) {
                changer_etat(Etat::hote, 1);
            }
            break;
        case Etat::hote:
            // Brackets are counted so that the colons inside an IPv6 host are not taken for the
            // start of a port.
            if (caractere_simple(index_, U'[')) {
                ++profondeur_ipv6_;
            } else if (caractere_simple(index_, U']')) {
                --profondeur_ipv6_;
            } else if (caractere_simple(index_, U':') && profondeur_ipv6_ == 0) {
                changer_etat(Etat::port, 1);
            } else if (caractere_simple(index_, U'/')) {
                // The slash belongs to the path, hence a jump of 0. The ":", "?" and "#" are mere
                // separators and are skipped with a jump of 1.
                changer_etat(Etat::chemin, 0);
            } else if (prefixe_requete()) {
                changer_etat(Etat::requete, 1);
            } else if (prefixe_fragment()) {
                changer_etat(Etat::fragment, 1);
            }
            break;
        case Etat::port:
            if (caractere_simple(index_, U'/')) {
                changer_etat(Etat::chemin, 0);
            } else if (prefixe_requete()) {
                changer_etat(Etat::requete, 1);
            } else if (prefixe_fragment()) {
                changer_etat(Etat::fragment, 1);
            }
            break;
        case Etat::chemin:
            if (prefixe_requete()) {
                changer_etat(Etat::requete, 1);
            } else if (prefixe_fragment()) {
                changer_etat(Etat::fragment, 1);
            }
            break;
        case Etat::requete:
            if (prefixe_fragment()) {
                changer_etat(Etat::fragment, 1);
            }
            break;
        case Etat::fragment:
        case Etat::fini:
            break;
        }
        return {};
    }

    const Jeton& jeton_sur(std::size_t i) const {
        // Looking past the end gives the end token, whose empty value equals no character. The
        // test for "//" after a protocol can therefore look two tokens ahead without a bounds
        // check.
        return i < jetons_.size() ? jetons_[i] : jetons_.back();
    }
    // A character that stands for itself: not a pattern token.
    bool caractere_simple(std::size_t i, char32_t valeur) const {
        const Jeton& j = jeton_sur(i);
        if (j.valeur.size() != 1 || j.valeur.front() != valeur) {
            return false;
        }
        return j.genre == GenreJeton::caractere || j.genre == GenreJeton::caractere_echappe ||
               j.genre == GenreJeton::caractere_invalide;
    }
    bool prefixe_fragment() const { return caractere_simple(index_, U'#'); }
    // A "?" right after a name, an expression, a group or a wildcard is its modifier.
    bool prefixe_requete() const {
        // An escaped "\?" is plain text and passes here at once. A bare one is a modifier token,
        // decided by what stands before it: "/a?b" has a query, "/:id?" does not.
        if (caractere_simple(index_, U'?')) {
            return true;
        }
        if (jetons_[index_].valeur != U"?") {
            return false;
        }
        if (index_ == 0) {
            return true;
        }
        const GenreJeton avant = jeton_sur(index_ - 1).genre;
        return !(avant == GenreJeton::nom || avant == GenreJeton::regexp ||
                 avant == GenreJeton::fermant || avant == GenreJeton::asterisque);
    }

    std::string texte_composante() const {
        // Token positions count code points, so the cut is made in entree_ and encoded afterwards.
        // Backslashes stay in the text, as the component is tokenized again when it is compiled.
        const std::size_t debut = jeton_sur(debut_composante_).index;
        const std::size_t fin = jetons_[index_].index;
        return encoder(entree_.substr(debut, fin - debut));
    }

    Resultat<void> calculer_protocole_special() {
        auto protocole = compiler_composante(texte_composante(), encoder_protocole, OPTIONS_DEFAUT);
        if (!protocole) {
            return Echec(protocole.error());
        }
        protocole_special_ = protocole_special(*protocole);
        return {};
    }

    void rembobiner() {
        index_ = debut_composante_;
        increment_ = 0;
    }
    void rembobiner_vers(Etat e) {
        rembobiner();
        etat_ = e;
    }

    // Closes the current component, fills in those that were passed over and starts the next one
    // saut tokens further on. The text must be recorded before index_ moves, because
    // texte_composante ends at index_.
    void changer_etat(Etat nouvel, std::size_t saut) {
        if (auto c = composant_de(etat_)) {
            resultat_[*c] = texte_composante();
        }
        if (etat_ != Etat::init && nouvel != Etat::fini) {
            const bool apres_schema = etat_ == Etat::protocole || etat_ == Etat::autorite ||
                                      etat_ == Etat::utilisateur || etat_ == Etat::mot_de_passe;
            const bool apres_hote = apres_schema || etat_ == Etat::hote || etat_ == Etat::port;
            if (apres_schema &&
                (nouvel == Etat::port || nouvel == Etat::chemin || nouvel == Etat::requete ||
                 nouvel == Etat::fragment) &&
                !resultat_[Composant::hote]) {
                resultat_[Composant::hote] = std::string();
            }
            if (apres_hote && (nouvel == Etat::requete || nouvel == Etat::fragment) &&
                !resultat_[Composant::chemin]) {
                resultat_[Composant::chemin] = protocole_special_ ? "/" : "";
            }
            if ((apres_hote || etat_ == Etat::chemin) && nouvel == Etat::fragment &&
                !resultat_[Composant::requete]) {
                resultat_[Composant::requete] = std::string();
            }
        }
        etat_ = nouvel;
        index_ += saut;
        debut_composante_ = index_;
        increment_ = 0;
    }

    Vue entree_;
    std::vector<Jeton> jetons_;
    Init resultat_;
    // An index into jetons_, not a position in the text; texte_composante converts it.
    std::size_t debut_composante_ = 0;
    std::size_t index_ = 0;
    std::size_t increment_ = 1;
    std::size_t profondeur_groupe_ = 0;
    long profondeur_ipv6_ = 0;
    bool protocole_special_ = false;
    Etat etat_ = Etat::init;
};

// ---------------------------------------------------------------------------------------------
// Matching: the automaton run over the value's code points with the set of nodes reached so far.

bool fin_de_ligne(char32_t c) {
    // These are the four line terminators that "." leaves out in a JavaScript regular expression.
    return c == U'\n' || c == U'\r' || c == 0x2028 || c == 0x2029;
}

// Follows all the possible paths at once, so the time is bounded by the value's length times the
// number of nodes, without backtracking. The automaton is held by reference and must outlive the
// object. Sets and marks are not reset after a run, so each test needs a new object.
class Execution {
public:
    Execution(const std::vector<Noeud>& automate, std::optional<char32_t> delimiteur)
        : automate_(automate), delimiteur_(delimiteur), marques_(automate.size(), 0) {}

    bool accepte(std::string_view valeur) {
        // Joins are followed before any input is read, so an automaton that accepts the empty text
        // already has its accepting node in the set.
        atteindre(0, courants_);
        const auto* octets = reinterpret_cast<const std::uint8_t*>(valeur.data());
        const auto longueur = static_cast<std::int32_t>(valeur.size());
        for (std::int32_t i = 0; i < longueur;) {
            UChar32 lu = 0;
            U8_NEXT(octets, i, longueur, lu);
            // Once the set is empty no later code point can fill it again, so the run stops early.
            // Invalid UTF-8 never matches.
            if (lu < 0 || courants_.empty()) {
                return false;
            }
            const auto c = static_cast<char32_t>(lu);
            // A new generation makes the old marks stale without clearing the vector at each code
            // point.
            ++generation_;
            suivants_.clear();
            for (std::uint32_t n : courants_) {
                const Noeud& noeud = automate_[n];
                if (consomme(noeud, c)) {
                    atteindre(noeud.suite, suivants_);
                }
            }
            std::swap(courants_, suivants_);
        }
        // An accepting node consumes nothing and drops out at the next code point. It is in the
        // set here only if reached exactly at the end, which anchors the match there.
        return std::any_of(courants_.begin(), courants_.end(), [&](std::uint32_t n) {
            return automate_[n].genre == Noeud::Genre::accepte;
        });
    }

private:
    bool consomme(const Noeud& n, char32_t c) const {
        switch (n.genre) {
        case Noeud::Genre::caractere:
            return n.caractere == c;
        case Noeud::Genre::segment:
            return !delimiteur_ || c != *delimiteur_;
        case Noeud::Genre::tout:
            return !fin_de_ligne(c);
        case Noeud::Genre::saut:
        case Noeud::Genre::accepte:
            break;
        }
        return false;
    }

    // Adds the node and every node its joins lead to, each once per step.
    void atteindre(std::uint32_t depart, std::vector<std::uint32_t>& ensemble) {
        // An explicit stack replaces recursion, so a long chain of joins cannot exhaust the call
        // stack.
        pile_.push_back(depart);
        while (!pile_.empty()) {
            const std::uint32_t n = pile_.back();
            pile_.pop_back();
            // The mark ends cycles of joins, as in a repetition whose body may be empty, and keeps
            // a node from entering the set twice. Marks start at 0 like generation_, hence the +
            // 1: without it every node would seem visited at the first step.
            if (n == Noeud::AUCUN || marques_[n] == generation_ + 1) {
                continue;
            }
            marques_[n] = generation_ + 1;
            const Noeud& noeud = automate_[n];
            // A join is replaced by its targets, and an unused link is dropped by the test above.
            // Only nodes that consume or accept enter the set.
            if (noeud.genre == Noeud::Genre::saut) {
                pile_.push_back(noeud.autre);
                pile_.push_back(noeud.suite);
            } else {
                ensemble.push_back(n);
            }
        }
    }

    const std::vector<Noeud>& automate_;
    std::optional<char32_t> delimiteur_;
    std::vector<std::uint32_t> marques_;
    std::uint32_t generation_ = 0;
    std::vector<std::uint32_t> courants_;
    std::vector<std::uint32_t> suivants_;
    std::vector<std::uint32_t> pile_;
};

// ---------------------------------------------------------------------------------------------
// Addresses, read as the URL standard's parser gives their components.

// The standard's serialisation: lower-case hexadecimal pieces, the first longest run of two
// zero pieces or more written "::".
std::string serialiser_ipv6(const std::array<unsigned char, 16>& octets) {
    std::array<unsigned, 8> morceaux{};
    for (std::size_t i = 0; i < 8; ++i) {
        morceaux[i] = (unsigned{octets[2 * i]} << 8) | octets[2 * i + 1];
    }
    std::size_t compresse = 8;
    // Starting at 1 keeps a lone zero piece from being compressed, and the strict comparison below
    // keeps the first of two equal runs. If no run qualifies, compresse stays at 8, which the
    // writing loop never reaches.
    std::size_t meilleure = 1;
    for (std::size_t i = 0; i < 8;) {
        std::size_t j = i;
        while (j < 8 && morceaux[j] == 0) {
            ++j;
        }
        if (j - i > meilleure) {
            meilleure = j - i;
            compresse = i;
        }
        i = j == i ? i + 1 : j;
    }
    std::string sortie = "[";
    for (std::size_t i = 0; i < 8; ++i) {
        if (i == compresse) {
            // The piece before has already written one ":", so a second completes the "::", except
            // at the start. The loop's own increment passes the last piece of the run. For
            // 2001:db8:0:0:1:0:0:1 the result is "[2001:db8::1:0:0:1]".
            sortie += i == 0 ? "::" : ":";
            i += meilleure - 1;
            continue;
        }
        sortie += fmt::format("{:x}", morceaux[i]);
        if (i != 7) {
            sortie += ':';
        }
    }
    return sortie + "]";
}

// What the URL standard does before parsing: C0 controls and spaces at both ends cut, tabs and
// line breaks dropped; then non-ASCII bytes percent-encoded, as its parser encodes them in every
// component (a host that holds them then needs IDNA and is refused). Invalid UTF-8 reads nothing.
std::optional<std::string> preparer(std::string_view adresse) {
    const auto blanc = [](char c) { return static_cast<unsigned char>(c) <= 0x20; };
    while (!adresse.empty() && blanc(adresse.front())) {
        adresse.remove_prefix(1);
    }
    while (!adresse.empty() && blanc(adresse.back())) {
        adresse.remove_suffix(1);
    }
    // Validity is checked before any byte is encoded; afterwards the text would be plain ASCII and
    // the fault could no longer be seen.
    const auto* octets = reinterpret_cast<const std::uint8_t*>(adresse.data());
    const auto longueur = static_cast<std::int32_t>(adresse.size());
    for (std::int32_t i = 0; i < longueur;) {
        UChar32 c = 0;
        U8_NEXT(octets, i, longueur, c);
        if (c < 0) {
            return std::nullopt;
        }
    }
    std::string sortie;
    sortie.reserve(adresse.size());
    for (char c : adresse) {
        if (c == '\t' || c == '\n' || c == '\r') {
            continue;
        }
        if (static_cast<unsigned char>(c) > 0x7F) {
            // Each byte gets its own escape, so "é" becomes "%C3%A9", the same form that pourcent
            // gives to a pattern's fixed text.
            sortie += fmt::format("%{:02X}", static_cast<unsigned char>(c));
        } else {
            sortie += c;
        }
    }
    return sortie;
}

bool lettre_de_lecteur(std::string_view s) {
    return s.size() == 2 && ((s[0] >= 'a' && s[0] <= 'z') || (s[0] >= 'A' && s[0] <= 'Z')) &&
           s[1] == ':';
}

// A path of "/"-separated segments with its "." and ".." segments resolved (also written with
// "%2e", in either case), as the standard's path state leaves it. Escapes stay as they are.
std::string resoudre_points(std::string_view chemin, bool fichier) {
    // The segments are views of chemin, so nothing is copied until the result is put together.
    // "/a/b/../c" gives "/a/c", and in a file address "/C:/../x" gives "/C:/x".
    std::vector<std::string_view> segments;
    std::size_t debut = chemin.starts_with('/') ? 1 : 0;
    for (;;) {
        const std::size_t barre = chemin.find('/', debut);
        const bool fin = barre == std::string_view::npos;
        const std::string_view segment = chemin.substr(debut, barre - debut);
        if (segment_deux_points(segment)) {
            // A file address keeps its drive letter.
            if (!segments.empty() &&
                !(fichier && segments.size() == 1 && lettre_de_lecteur(segments[0]))) {
                segments.pop_back();
            }
            // As in encoder_chemin, a dot segment at the end leaves a final slash. The two
            // functions must agree, or a pattern and an address with the same path would differ.
            if (fin) {
                segments.emplace_back();
            }
        } else if (segment_point(segment)) {
            if (fin) {
                segments.emplace_back();
            }
        } else {
            segments.push_back(segment);
        }
        if (fin) {
            break;
        }
        debut = barre + 1;
    }
    std::string sortie;
    sortie.reserve(chemin.size() + 1);
    for (auto segment : segments) {
        sortie += '/';
        sortie += segment;
    }
    return sortie;
}

// What RFC 3986 admits as written in a path, a query or a fragment ("?" aside).
bool admis_rfc3986(unsigned char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
           std::string_view("-._~!$&'()*+,;=:@/").find(static_cast<char>(c)) !=
               std::string_view::npos;
}

bool hexa(char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// The part escaped so that RFC 3986 reads it: every byte it refuses, and a "%" that begins no
// escape, become escapes. Only for the parser's sake: the components are taken from the text.
std::string pour_rfc3986(std::string_view v, bool avec_point_d_interrogation) {
    std::string sortie;
    for (std::size_t i = 0; i < v.size(); ++i) {
        const auto c = static_cast<unsigned char>(v[i]);
        // Only the "%" of a complete escape is copied here; its two digits pass through the next
        // branch in their turn. In "%4" or "%zz" the sign itself is written as "%25".
        if (c == '%' && i + 2 < v.size() && hexa(v[i + 1]) && hexa(v[i + 2])) {
            sortie += v[i];
        } else if (admis_rfc3986(c) || (avec_point_d_interrogation && c == '?')) {
            sortie += v[i];
        } else {
            sortie += fmt::format("%{:02X}", c);
        }
    }
    return sortie;
}

// An address cut as the URL standard's parser cuts it: scheme, authority (after "//", up to
// the first "/", "?" or "#"), path, query (after the first "?") and fragment (after the first
// "#", which may hold more of them).
struct Decoupe {
    std::string_view schema;
    std::optional<std::string_view> autorite;
    std::string_view chemin;
    std::optional<std::string_view> requete;
    std::optional<std::string_view> fragment;
};

std::optional<Decoupe> decouper(std::string_view texte) {
    const auto deux_points = texte.find(':');
    // Text without a scheme is a relative address, and there is no base to resolve it against.
    if (deux_points == std::string_view::npos || deux_points == 0) {
        return std::nullopt;
    }
    Decoupe d;
    d.schema = texte.substr(0, deux_points);
    std::string_view reste = texte.substr(deux_points + 1);
    // The order of the cuts matters. The fragment goes first because it may hold "?" and "/", then
    // the query, which may hold "/" too; only then can the first "/" after the authority be
    // trusted to begin the path.
    if (const auto diese = reste.find('#'); diese != std::string_view::npos) {
        d.fragment = reste.substr(diese + 1);
        reste = reste.substr(0, diese);
    }
    if (const auto question = reste.find('?'); question != std::string_view::npos) {
        d.requete = reste.substr(question + 1);
        reste = reste.substr(0, question);
    }
    if (reste.starts_with("//")) {
        reste.remove_prefix(2);
        const auto barre = reste.find('/');
        d.autorite = reste.substr(0, barre);
        reste = barre == std::string_view::npos ? std::string_view() : reste.substr(barre);
    }
    d.chemin = reste;
    return d;
}

// The eight components of an address, or nothing when it does not parse.
std::optional<std::array<std::string, NOMBRE_COMPOSANTS>> lire_adresse(std::string_view adresse) {
    // texte must last to the end of the function, since decoupe holds views into it.
    const auto texte = preparer(adresse);
    if (!texte) {
        return std::nullopt;
    }
    // The web view serialises addresses by the URL standard, which leaves in a path, a query
    // or a fragment characters that RFC 3986 refuses ("[", "|", "^", "{", a second "#", a
    // stray "%"...). The scheme, the authority and the shape come from Boost.URL reading an
    // escaped copy; the path, the query and the fragment are the address's own, with the
    // standard's percent-encode sets applied.
    const auto decoupe = decouper(*texte);
    if (!decoupe) {
        return std::nullopt;
    }
    // The authority goes in as written, without escaping, so Boost.URL refuses the address when
    // its authority breaks the RFC's grammar.
    std::string pour_analyse = std::string(decoupe->schema) + ":";
    if (decoupe->autorite) {
        pour_analyse += "//";
        pour_analyse += *decoupe->autorite;
    }
    pour_analyse += pour_rfc3986(decoupe->chemin, false);
    if (decoupe->requete) {
        pour_analyse += "?" + pour_rfc3986(*decoupe->requete, true);
    }
    if (decoupe->fragment) {
        pour_analyse += "#" + pour_rfc3986(*decoupe->fragment, true);
    }
    // The parsed view refers to the characters of pour_analyse, which must therefore stay
    // unchanged until the components have been copied out.
    auto analyse = boost::urls::parse_uri(pour_analyse);
    if (!analyse) {
        return std::nullopt;
    }
    const boost::urls::url_view& u = *analyse;
    std::array<std::string, NOMBRE_COMPOSANTS> c;
    const std::string schema = en_ascii_minuscule(std::string(u.scheme()));
    const bool special = schema_special(schema);
    const bool fichier = schema == "file";
    c[indice(Composant::protocole)] = schema;
    if (u.has_userinfo()) {
        // Escapes already present are kept, since "%" is not in the set. The same set is used for
        // the pattern's fixed text.
        c[indice(Composant::utilisateur)] = pourcent(u.encoded_user(), ensemble_utilisateur);
        c[indice(Composant::mot_de_passe)] = pourcent(u.encoded_password(), ensemble_utilisateur);
    }

    std::string& hote = c[indice(Composant::hote)];
    switch (u.host_type()) {
    case boost::urls::host_type::ipv6:
        hote = serialiser_ipv6(u.host_ipv6_address().to_bytes());
        break;
    case boost::urls::host_type::ipvfuture:
        return std::nullopt;
    case boost::urls::host_type::ipv4:
    case boost::urls::host_type::name:
        // Whether Boost.URL calls the host an IPv4 address or a name is not relied on: domaine
        // decides again, as it also reads short, octal and hexadecimal forms.
        if (special && !u.encoded_host().empty()) {
            auto lu = domaine(u.encoded_host());
            if (!lu) {
                return std::nullopt;
            }
            hote = std::move(*lu);
        } else {
            hote = std::string(u.encoded_host()); // an opaque host is taken as written
        }
        break;
    case boost::urls::host_type::none:
        break;
    }
    if (fichier && hote == "localhost") {
        hote.clear();
    }
    // A special scheme other than file has a host; the URL standard would look for one in
    // "https:x" or "https:///x", which RFC 3986 reads otherwise: such addresses match nothing.
    if (special && !fichier && (!u.has_authority() || hote.empty())) {
        return std::nullopt;
    }

    if (u.has_port() && !u.port().empty()) {
        auto port = encoder_port(u.port());
        if (!port) {
            return std::nullopt;
        }
        if (*port != port_par_defaut(schema)) {
            c[indice(Composant::port)] = *port;
        }
    }

    // A special scheme reads a backslash as "/", which is not done here: such an address
    // matches nothing rather than be read otherwise than the web view reads it.
    if (special && decoupe->chemin.find('\\') != std::string_view::npos) {
        return std::nullopt;
    }
    const std::string chemin_encode = pourcent(decoupe->chemin, ensemble_chemin);
    const std::string_view chemin = chemin_encode;
    // A special scheme's path is hierarchical even when empty, and then reads as "/". For another
    // scheme an empty path takes the branch below and stays empty; resoudre_points would turn it
    // into "/".
    if (special || chemin.starts_with('/')) {
        c[indice(Composant::chemin)] =
            chemin.empty() ? (special ? "/" : "") : resoudre_points(chemin, fichier);
    } else {
        // An opaque path: the standard escapes only C0 controls and what lies beyond ASCII.
        c[indice(Composant::chemin)] = pourcent(decoupe->chemin, hors_c0);
    }
    if (decoupe->requete) {
        c[indice(Composant::requete)] = special
                                            ? pourcent(*decoupe->requete, ensemble_requete_speciale)
                                            : pourcent(*decoupe->requete, ensemble_requete);
    }
    if (decoupe->fragment) {
        c[indice(Composant::fragment)] = pourcent(*decoupe->fragment, ensemble_fragment);
    }
    return c;
}

// Recognises a host pattern that opens with a bracket, either bare, as the first character of a
// group ("{[") or escaped ("\["). Motif::compiler picks the host's encoder by this alone.
bool ipv6(std::string_view motif) {
    if (motif.size() < 2) {
        return false;
    }
    return motif[0] == '[' || ((motif[0] == '{' || motif[0] == '\\') && motif[1] == '[');
}

} // namespace

bool Motif::Composante::correspond(std::string_view valeur) const {
    // An automaton without nodes has no node 0 to start from, so it must not reach Execution; such
    // a component matches nothing.
    return !automate.empty() && Execution(automate, delimiteur).accepte(valeur);
}

Resultat<Init> analyser_chaine(std::string_view texte) {
    auto entree = decoder(texte);
    if (!entree) {
        return Echec(fmt::format("motif d'adresse « {} » : texte UTF-8 invalide", texte));
    }
    // The parser and its tokens view *entree, which lasts through the call. The result holds its
    // own strings.
    auto r = AnalyseurChaine(*entree).executer();
    if (!r) {
        return Echec(fmt::format("motif d'adresse « {} » : {}", texte, r.error()));
    }
    return r;
}

Resultat<Motif> Motif::compiler(const Init& init) {
    std::array<std::string, NOMBRE_COMPOSANTS> sources;
    for (std::size_t i = 0; i < NOMBRE_COMPOSANTS; ++i) {
        // An unset component becomes the full wildcard, while one set to empty text matches only
        // empty text.
        sources[i] = init.composants[i].value_or("*");
    }
    const std::string& schema = sources[indice(Composant::protocole)];
    // A pattern that spells out its scheme's default port is stored without it, because
    // lire_adresse leaves that port empty. This looks at the protocol's text, so it applies only
    // to a scheme written plainly, not to "http{s}?".
    if (schema_special(schema) && sources[indice(Composant::port)] == port_par_defaut(schema)) {
        sources[indice(Composant::port)].clear();
    }

    Motif motif;
    const auto compiler_un = [&](Composant c, Encodeur encodeur, const Options& options) {
        auto r = compiler_composante(sources[indice(c)], encodeur, options);
        if (!r) {
            return Resultat<void>(
                Echec(fmt::format("motif d'adresse, {} « {} » : {}", NOMS_COMPOSANTS[indice(c)],
                                  sources[indice(c)], r.error())));
        }
        motif.composantes_[indice(c)] = std::move(*r);
        return Resultat<void>();
    };

    // The protocol comes first because the path's encoder and options depend on whether it is
    // special. If it fails, the special test is skipped and the loop below stops at once, with the
    // error still in r.
    Resultat<void> r = compiler_un(Composant::protocole, encoder_protocole, OPTIONS_DEFAUT);
    const bool special = r && protocole_special(motif.composantes_[indice(Composant::protocole)]);
    const bool hote_ipv6 = ipv6(sources[indice(Composant::hote)]);
    // Each step gives a component, the encoder of its fixed text and the options that bound its
    // segments. A path that is not special has no delimiter, so a name in it may run across "/".
    for (auto etape : {
             std::tuple{Composant::utilisateur, &encoder_utilisateur, OPTIONS_DEFAUT},
             std::tuple{Composant::mot_de_passe, &encoder_utilisateur, OPTIONS_DEFAUT},
             std::tuple{Composant::hote, hote_ipv6 ? &encoder_hote_ipv6 : &encoder_hote,
                        OPTIONS_HOTE},
             std::tuple{Composant::port, &encoder_port, OPTIONS_DEFAUT},
             std::tuple{Composant::chemin, special ? &encoder_chemin : &encoder_chemin_opaque,
                        special ? OPTIONS_CHEMIN : OPTIONS_DEFAUT},
             std::tuple{Composant::requete, &encoder_requete, OPTIONS_DEFAUT},
             std::tuple{Composant::fragment, &encoder_fragment, OPTIONS_DEFAUT},
         }) {
        if (!r) {
            break;
        }
        r = compiler_un(std::get<0>(etape), std::get<1>(etape), std::get<2>(etape));
    }
    if (!r) {
        return Echec(r.error());
    }
    return motif;
}

bool Motif::correspond(std::string_view adresse) const {
    // The address is read once for all eight components. One that cannot be read gives false even
    // when the pattern is made of wildcards only.
    const auto composants = lire_adresse(adresse);
    if (!composants) {
        return false;
    }
    for (std::size_t i = 0; i < NOMBRE_COMPOSANTS; ++i) {
        if (!composantes_[i].correspond((*composants)[i])) {
            return false;
        }
    }
    return true;
}

} // namespace velk::motif_url
