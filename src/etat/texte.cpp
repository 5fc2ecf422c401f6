/*
 * Checks and rewrites UTF-8 text one code point at a time: `decoder` reads a character and
 * advances the index, and `encoder` appends one to the output. Since decoding never fails,
 * validity is judged by telling a real U+FFFD from one that stands for bad bytes. Accent folding
 * and composition rest on two fixed tables, and the ASCII helpers work on bytes directly. The
 * trimming functions return views into the caller's text, which must outlive them.
 */
#include "etat/texte.hpp"

#include "etat/hexa.hpp"
#include "etat/texte_interne.hpp"

#include <algorithm>
#include <array>
#include <cstdint>
#include <vector>

namespace velk::texte {

namespace {

constexpr char32_t REMPLACEMENT = 0xFFFD;

} // namespace

namespace interne {

// Decodes one character at `i`; on an invalid sequence gives U+FFFD and skips its maximal subpart.
char32_t decoder(std::string_view s, std::size_t& i) {
    const auto octet = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
    const unsigned char c0 = octet(i);
    if (c0 < 0x80) {
        ++i;
        return c0;
    }
    std::size_t longueur = 0;
    char32_t valeur = 0;
    // These bounds serve the second byte only. E0 and F0 raise the lower one to refuse overlong
    // forms; ED and F4 reduce the upper one to refuse surrogates and values above U+10FFFF.
    unsigned char bas = 0x80;
    unsigned char haut = 0xBF;
    if (c0 >= 0xC2 && c0 <= 0xDF) {
        longueur = 2;
        valeur = c0 & 0x1F;
    } else if (c0 >= 0xE0 && c0 <= 0xEF) {
        longueur = 3;
        valeur = c0 & 0x0F;
        if (c0 == 0xE0) {
            bas = 0xA0;
        } else if (c0 == 0xED) {
            haut = 0x9F; // no surrogates
        }
    } else if (c0 >= 0xF0 && c0 <= 0xF4) {
        longueur = 4;
        valeur = c0 & 0x07;
        if (c0 == 0xF0) {
            bas = 0x90;
        } else if (c0 == 0xF4) {
            haut = 0x8F;
        }
    } else {
        // Stray continuation bytes, C0, C1 and anything from F5 up cost one byte each, so the
        // index always advances.
        ++i;
        return REMPLACEMENT;
    }
    std::size_t j = i + 1;
    for (std::size_t k = 1; k < longueur; ++k, ++j) {
        if (j >= s.size()) {
            i = j;
            return REMPLACEMENT;
        }
        const unsigned char c = octet(j);
        if (c < bas || c > haut) {
            // The offending byte is not consumed: E2 82 41 gives U+FFFD, then "A" on the next
            // call.
            i = j;
            return REMPLACEMENT;
        }
        bas = 0x80;
        haut = 0xBF;
        // Each continuation byte adds six bits: E2 82 AC goes from 0x2 to 0x82 to 0x20AC.
        valeur = (valeur << 6) | (c & 0x3F);
    }
    i = j;
    return valeur;
}

// Does not check `c`: callers here pass decoded characters or table entries, which are valid code
// points.
void encoder(char32_t c, std::string& sortie) {
    if (c < 0x80) {
        sortie += static_cast<char>(c);
    } else if (c < 0x800) {
        sortie += static_cast<char>(0xC0 | (c >> 6));
        sortie += static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
        sortie += static_cast<char>(0xE0 | (c >> 12));
        sortie += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        sortie += static_cast<char>(0x80 | (c & 0x3F));
    } else {
        sortie += static_cast<char>(0xF0 | (c >> 18));
        sortie += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
        sortie += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        sortie += static_cast<char>(0x80 | (c & 0x3F));
    }
}

bool est_ascii(std::string_view s) {
    return std::all_of(s.begin(), s.end(),
                       [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

// Lower-case Latin-1 fold table, U+00E0 to U+00FF; 0 keeps the character.
constexpr std::array<char, 32> PLIAGE = {
    'a', 'a', 'a', 'a', 'a', 'a', 0,   'c', 'e', 'e', 'e', 'e', 'i', 'i', 'i', 'i',
    0,   'n', 'o', 'o', 'o', 'o', 'o', 0,   0,   'u', 'u', 'u', 'u', 'y', 0,   'y',
};

// Folds small letters only; `sans_accents_casse_gardee` brings capitals here by adding 0x20.
char32_t plier(char32_t c) {
    if (c >= 0xE0 && c <= 0xFF && PLIAGE[c - 0xE0] != 0) {
        return static_cast<char32_t>(PLIAGE[c - 0xE0]);
    }
    return c;
}

bool marque_combinante(char32_t c) {
    return c >= 0x300 && c <= 0x36F;
}

} // namespace interne

using namespace interne;

namespace {

// The letter at position k of `bases`, followed by `marque`, composes to position k of
// `composees`. The bases are ASCII, so byte positions and character positions agree.
struct LigneComposition {
    char32_t marque;
    std::string_view bases;
    std::u32string_view composees;
};

constexpr std::array<LigneComposition, 13> COMPOSITION = {{
    {0x300, "AEIOUaeiou", U"ÀÈÌÒÙàèìòù"},
    {0x301, "AEIOUYaeiouyCcLlNnRrSsZz", U"ÁÉÍÓÚÝáéíóúýĆćĹĺŃńŔŕŚśŹź"},
    {0x302, "AEIOUaeiouCcGgHhJjSsWwYy", U"ÂÊÎÔÛâêîôûĈĉĜĝĤĥĴĵŜŝŴŵŶŷ"},
    {0x303, "ANOanoIiUu", U"ÃÑÕãñõĨĩŨũ"},
    {0x304, "AaEeIiOoUu", U"ĀāĒēĪīŌōŪū"},
    {0x306, "AaEeGgIiOoUu", U"ĂăĔĕĞğĬĭŎŏŬŭ"},
    {0x307, "CcEeGgIZz", U"ĊċĖėĠġİŻż"},
    {0x308, "AEIOUaeiouyY", U"ÄËÏÖÜäëïöüÿŸ"},
    {0x30A, "AaUu", U"ÅåŮů"},
    {0x30B, "OoUu", U"ŐőŰű"},
    {0x30C, "CcDdEeLlNnRrSsTtZz", U"ČčĎďĚěĽľŇňŘřŠšŤťŽž"},
    {0x327, "CcGgKkLlNnRrSsTt", U"ÇçĢģĶķĻļŅņŖŗŞşŢţ"},
    {0x328, "AaEeIiUu", U"ĄąĘęĮįŲų"},
}};
// A row with unequal lengths would pair letters wrongly or index past the end in `composer`; this
// stops the build instead.
static_assert(std::all_of(COMPOSITION.begin(), COMPOSITION.end(), [](const auto& ligne) {
    return ligne.bases.size() == ligne.composees.size();
}));

} // namespace

char32_t caractere_suivant(std::string_view texte, std::size_t& i) {
    return decoder(texte, i);
}

bool est_blanc(char32_t c) {
    // Unicode's White_Space, unchanged since Unicode 6.3.
    if (c <= 0x20) {
        return c == 0x20 || (c >= 0x09 && c <= 0x0D);
    }
    return c == 0x85 || c == 0xA0 || c == 0x1680 || (c >= 0x2000 && c <= 0x200A) || c == 0x2028 ||
           c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

bool est_utf8(std::string_view octets) {
    if (est_ascii(octets)) {
        return true;
    }
    for (std::size_t i = 0; i < octets.size();) {
        const std::size_t debut = i;
        if (decoder(octets, i) == REMPLACEMENT) {
            // A real U+FFFD is three bytes EF BF BD; anything else was an invalid sequence.
            if (octets.substr(debut, 3) != "\xEF\xBF\xBD" || i - debut != 3) {
                return false;
            }
        }
    }
    return true;
}

std::string utf8_lossy(std::string_view octets) {
    if (est_utf8(octets)) {
        return std::string(octets);
    }
    std::string sortie;
    // Only a first estimate: a stray byte becomes the three bytes of U+FFFD, so the text may still
    // grow.
    sortie.reserve(octets.size() + 8);
    for (std::size_t i = 0; i < octets.size();) {
        encoder(decoder(octets, i), sortie);
    }
    return sortie;
}

std::size_t nombre_caracteres(std::string_view texte) {
    std::size_t n = 0;
    for (std::size_t i = 0; i < texte.size(); ++n) {
        decoder(texte, i);
    }
    return n;
}

namespace {
char minuscule_ascii(char c) {
    // Bytes of multi-byte characters are 0x80 or above, outside this range, so they pass through
    // intact.
    return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}
} // namespace

std::string minuscules_ascii(std::string_view texte) {
    std::string sortie(texte);
    for (char& c : sortie) {
        c = minuscule_ascii(c);
    }
    return sortie;
}

bool egal_sans_casse_ascii(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) {
        return false;
    }
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (minuscule_ascii(a[i]) != minuscule_ascii(b[i])) {
            return false;
        }
    }
    return true;
}

// Scans forward because `decoder` only moves that way, keeping the offset just past the last
// non-blank character. " a b " gives 4, hence " a b"; a text of blanks gives an empty view.
std::string_view rogner_fin(std::string_view texte) {
    std::size_t fin = 0;
    for (std::size_t i = 0; i < texte.size();) {
        if (!est_blanc(decoder(texte, i))) {
            fin = i;
        }
    }
    return texte.substr(0, fin);
}

std::string_view rogner(std::string_view texte) {
    std::size_t debut = 0;
    while (debut < texte.size()) {
        // Decodes with a copy of the index, so the first non-blank character stays in the result.
        std::size_t i = debut;
        if (!est_blanc(decoder(texte, i))) {
            break;
        }
        debut = i;
    }
    return rogner_fin(texte.substr(debut));
}

void sans_accent(std::string_view caracteres, std::string& sortie) {
    for (std::size_t i = 0; i < caracteres.size();) {
        encoder(plier(decoder(caracteres, i)), sortie);
    }
}

std::string sans_accents_casse_gardee(std::string_view texte) {
    std::string sortie;
    sortie.reserve(texte.size());
    for (std::size_t i = 0; i < texte.size();) {
        const char32_t c = decoder(texte, i);
        // A decomposed "e" and U+0301 thus leaves a plain "e".
        if (marque_combinante(c)) {
            continue;
        }
        // U+00D7 is left out because it is the multiplication sign, not a capital. É (U+00C9)
        // becomes U+00E9, folds to "e" and is written "E"; Æ has no fold and is written unchanged.
        if (c >= 0xC0 && c <= 0xDE && c != 0xD7) {
            // The capital's small letter folds, and its ASCII letter goes back to a capital.
            const char32_t base = plier(c + 0x20);
            encoder(base < 0x80 ? base - 0x20 : c, sortie);
        } else {
            encoder(plier(c), sortie);
        }
    }
    return sortie;
}

std::string sans_suffixe_projet(std::string_view cle) {
    constexpr std::string_view SUFFIXE = " project";
    // The suffix is tested before trimming, so a key with a blank after "project" keeps the word.
    // Only one suffix goes, and " project" alone gives an empty text.
    if (cle.ends_with(SUFFIXE)) {
        cle.remove_suffix(SUFFIXE.size());
    }
    return std::string(rogner(cle));
}

// Writes each base at once and takes it back if a mark follows: "e" is appended, then U+0301 cuts
// it off and appends "é".
std::string composer(std::string_view texte) {
    std::string sortie;
    sortie.reserve(texte.size());
    // Byte offset of the last character appended when it is an ASCII letter, else npos.
    std::size_t derniere_base = std::string::npos;
    for (std::size_t i = 0; i < texte.size();) {
        const char32_t c = decoder(texte, i);
        if (derniere_base != std::string::npos) {
            const char base = sortie[derniere_base];
            const auto ligne = std::find_if(COMPOSITION.begin(), COMPOSITION.end(),
                                            [c](const auto& l) { return l.marque == c; });
            if (ligne != COMPOSITION.end()) {
                // A mark that does not fit the base falls through and is written as it stands.
                if (auto place = ligne->bases.find(base); place != std::string_view::npos) {
                    sortie.resize(derniere_base);
                    encoder(ligne->composees[place], sortie);
                    derniere_base = std::string::npos; // a composed letter never composes again
                    continue;
                }
            }
        }
        // Any ASCII character is remembered, since `bases` does the filtering. A mark written out
        // clears the offset, so a second mark cannot compose with the letter before it.
        derniere_base = c < 0x80 ? sortie.size() : std::string::npos;
        encoder(c, sortie);
    }
    return sortie;
}

std::string decoder_pourcents(std::string_view texte) {
    std::string sortie;
    sortie.reserve(texte.size());
    for (std::size_t i = 0; i < texte.size(); ++i) {
        // Both digits must be present: a final "%4" is copied as text.
        if (texte[i] == '%' && i + 2 < texte.size()) {
            const int fort = chiffre_hexa(texte[i + 1]);
            const int faible = chiffre_hexa(texte[i + 2]);
            if (fort >= 0 && faible >= 0) {
                // The byte goes out unexamined, so the result need not be valid UTF-8. It is not
                // decoded again either: "%2541" gives "%41".
                sortie.push_back(static_cast<char>(fort * 16 + faible));
                i += 2;
                continue;
            }
        }
        sortie.push_back(texte[i]);
    }
    return sortie;
}

} // namespace velk::texte
