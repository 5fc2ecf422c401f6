#pragma once
// URL patterns by the rules of the WHATWG URL Pattern standard, reduced to what the program's
// page permissions need: the constructor-string parser (lenient tokens), compiling the eight
// components with the default options and no base address, and testing an address.
//
// No regular-expression groups: a pattern part written "(...)" is refused at compilation, unless
// it spells one of the standard's two wildcards. Named segments (":nom"), "*", groups "{...}" and
// the modifiers "?", "*" and "+" work as the standard says. Testing only says whether an address
// matches, which lets the matcher work on sets of reachable positions instead of backtracking,
// so a long address costs linear time and no deep recursion.

#include <array>
#include <cstddef>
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

    // Internal form of a compiled component, public for the matcher's helpers only.
    enum class Modificateur : unsigned char { aucun, optionnel, zero_ou_plus, un_ou_plus };
    enum class GenrePartie : unsigned char { texte_fixe, segment, tout };
    struct Partie {
        GenrePartie genre = GenrePartie::texte_fixe;
        Modificateur modificateur = Modificateur::aucun;
        std::string valeur; // the fixed text
        std::string nom;
        std::string prefixe;
        std::string suffixe;
    };
    struct Composante {
        std::string source;
        std::vector<Partie> parties;
        std::optional<char> delimiteur; // what a segment wildcard stops at
        bool correspond(std::string_view valeur) const;
    };

private:
    Motif() = default;
    std::array<Composante, NOMBRE_COMPOSANTS> composantes_;
};

} // namespace velk::motif_url
