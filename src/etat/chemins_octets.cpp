// A path's bytes kept whole in the text of a state file.
#include "etat/chemins.hpp"

#include "etat/hexa.hpp"
#include "etat/texte.hpp"

#include <cstring>

namespace velk::chemins {

namespace {

constexpr char HEX[] = "0123456789abcdef";

// Writes one byte as three: a NUL, then the high and low halves as lowercase hex digits, so 0xE9
// becomes NUL, 'e', '9'.
void echapper(unsigned char octet, std::string& sortie) {
    sortie += '\0';
    sortie += HEX[octet >> 4U];
    sortie += HEX[octet & 0xFU];
}

} // namespace

// Valid UTF-8 with no NUL comes back unchanged. Otherwise real NULs are escaped too, so that a NUL
// in the result starts an escape and octets_fideles can undo it.
std::string texte_fidele(std::string_view octets) {
    if (std::memchr(octets.data(), '\0', octets.size()) == nullptr && texte::est_utf8(octets)) {
        return std::string(octets);
    }
    std::string sortie;
    sortie.reserve(octets.size() + 8);
    for (std::size_t i = 0; i < octets.size();) {
        const std::size_t debut = i;
        const char32_t c = texte::caractere_suivant(octets, i);
        const std::string_view lu = octets.substr(debut, i - debut);
        // The decoder's 0xFFFD is ambiguous: the character may truly be in the input as EF BF BD,
        // which is kept, or stand for bytes that must be escaped.
        const bool remplace = c == 0xFFFD && lu != "\xEF\xBF\xBD";
        if (c == 0 || remplace) {
            for (const char octet : lu) {
                echapper(static_cast<unsigned char>(octet), sortie);
            }
        } else {
            sortie += lu;
        }
    }
    return sortie;
}

std::string octets_fideles(std::string_view texte) {
    const auto* nul = static_cast<const char*>(std::memchr(texte.data(), '\0', texte.size()));
    if (nul == nullptr) {
        return std::string(texte);
    }
    std::string sortie(texte.substr(0, static_cast<std::size_t>(nul - texte.data())));
    for (std::size_t i = sortie.size(); i < texte.size(); ++i) {
        // A NUL without two hex digits after it is copied as it is; i + 2 must stay inside the
        // text.
        if (texte[i] == '\0' && i + 2 < texte.size() && texte::chiffre_hexa(texte[i + 1]) >= 0 &&
            texte::chiffre_hexa(texte[i + 2]) >= 0) {
            sortie += static_cast<char>((texte::chiffre_hexa(texte[i + 1]) << 4) |
                                        texte::chiffre_hexa(texte[i + 2]));
            i += 2;
        } else {
            sortie += texte[i];
        }
    }
    return sortie;
}

} // namespace velk::chemins
