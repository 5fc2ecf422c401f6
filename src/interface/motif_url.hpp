#pragma once
// URL patterns by the rules of the WHATWG URL Pattern standard, reduced to what the program's
// page permissions need: the constructor-string parser (lenient tokens), compiling the eight
// components with the default options and no base address, and testing an address.
//
// Named segments (":nom"), "*", groups "{...}" and the modifiers "?", "*" and "+" work as the
// standard says. What the engine leaves out is refused with a sentence, never matched loosely:
// - regular-expression groups "(...)", unless one spells one of the standard's two wildcards;
// - hosts that need IDNA (non-ASCII, or a label beginning "xn--"), in a pattern and in an
//   address (such an address matches nothing);
// - the ignoreCase option, base addresses, and the groups that exec() would give.
// An address is brought to the URL standard's serialisation, as the web view gives it, before
// it is matched: it is cut into scheme, authority, path, query and fragment as the standard's
// parser cuts it; the path, query and fragment keep what the standard keeps ("[", "]", "|",
// "^" or "{" in a query, a second "#" in a fragment, a "%" that begins no escape) and take the
// standard's percent-encode sets (spaces, quotes, "<", ">"... escaped); the scheme and the
// authority are read with Boost.URL (RFC 3986). Percent escapes are kept as written (never
// decoded, their case never changed) except in a host, where the standard decodes them; "."
// and ".." segments are resolved, IPv4 hosts and IPv6 hosts take their serialised form, the
// default port is dropped. Addresses that the URL standard would first repair otherwise
// (backslashes in a special scheme's path, a special scheme without "//", an authority that
// RFC 3986 refuses) match nothing.

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "socle/resultat.hpp"

namespace velk::motif_url {

// The standard's eight components, in its order.
enum class Composant : std::size_t {
    protocole,
    utilisateur,
    mot_de_passe,
    hote,
    port,
    chemin,
    requete,
    fragment,
};
inline constexpr std::size_t NOMBRE_COMPOSANTS = 8;

// What a constructor string sets (the standard's URLPatternInit without a base address): a
// component that the text never reaches stays absent.
struct Init {
    std::array<std::optional<std::string>, NOMBRE_COMPOSANTS> composants;

    std::optional<std::string>& operator[](Composant c) {
        return composants[static_cast<std::size_t>(c)];
    }
    const std::optional<std::string>& operator[](Composant c) const {
        return composants[static_cast<std::size_t>(c)];
    }
    bool operator==(const Init&) const = default;
};

// Parses a constructor string with the lenient tokenizer, in the form where a scheme by itself
// sets no other component; a hostname given without a port gets the empty port. The error is
// that of a component that fails to compile while the scheme is examined.
Resultat<Init> analyser_chaine(std::string_view texte);

class Motif {
public:
    // Creates the pattern from its components: absent ones become "*", a special scheme's
    // default port becomes the empty string, each is parsed with strict tokens and encoded.
    static Resultat<Motif> compiler(const Init& init);

    // Whether an absolute address matches all eight components. An address that does not parse
    // matches nothing.
    bool correspond(std::string_view adresse) const;

    // The pattern text a component was compiled from.
    const std::string& source(Composant c) const {
        return composantes_[static_cast<std::size_t>(c)].source;
    }

    // A compiled component: the standard's regular expression for it, built as an automaton
    // over code points (one node per character of fixed text or wildcard, plus joins), which is
    // run over a value with a set of current nodes: time proportional to the value's length
    // times the pattern's, never backtracking. Public for the matcher's helpers only.
    struct Noeud {
        enum class Genre : unsigned char { caractere, segment, tout, saut, accepte };
        static constexpr std::uint32_t AUCUN = UINT32_MAX;
        Genre genre = Genre::saut;
        char32_t caractere = 0;
        std::uint32_t suite = AUCUN;
        std::uint32_t autre = AUCUN; // a second way on, for joins only
    };
    struct Composante {
        std::string source;
        std::vector<Noeud> automate;        // node 0 is the entry
        std::optional<char32_t> delimiteur; // what a segment wildcard stops at
        bool correspond(std::string_view valeur) const;
    };

private:
    Motif() = default;
    std::array<Composante, NOMBRE_COMPOSANTS> composantes_;
};

} // namespace velk::motif_url
