/*
 * Decodes base64 text under strict rules, so that one byte string has one accepted spelling per
 * alphabet and padding mode. Two lookup tables, built at compile time, turn a character into its
 * six-bit value. The decoder settles length and padding first, then gathers bits and emits a byte
 * as soon as eight are there. It keeps no state between calls.
 */
#include "service/base64.hpp"

#include <array>
#include <cstdint>

namespace velk::base64 {

namespace {

constexpr int HORS = -1;

constexpr std::array<int, 256> table(Alphabet alphabet) {
    std::array<int, 256> t{};
    // Zero is the value of "A", so characters outside the alphabet need a mark of their own.
    t.fill(HORS);
    for (int i = 0; i < 26; ++i) {
        t[static_cast<unsigned char>('A' + i)] = i;
        t[static_cast<unsigned char>('a' + i)] = 26 + i;
    }
    for (int i = 0; i < 10; ++i) {
        t[static_cast<unsigned char>('0' + i)] = 52 + i;
    }
    if (alphabet == Alphabet::standard) {
        t['+'] = 62;
        t['/'] = 63;
    } else {
        t['-'] = 62;
        t['_'] = 63;
    }
    return t;
}

constexpr auto TABLE_STANDARD = table(Alphabet::standard);
constexpr auto TABLE_URL = table(Alphabet::url);

} // namespace

std::optional<std::string> decoder(std::string_view texte, Alphabet alphabet,
                                   Remplissage remplissage) {
    const auto& t = alphabet == Alphabet::standard ? TABLE_STANDARD : TABLE_URL;
    std::string_view corps = texte;
    if (remplissage == Remplissage::exige) {
        if (texte.size() % 4 != 0) {
            return std::nullopt;
        }
        // At most two "=", only at the very end; which count is canonical follows below.
        std::size_t egaux = 0;
        while (egaux < 2 && egaux < corps.size() && corps[corps.size() - 1 - egaux] == '=') {
            ++egaux;
        }
        corps.remove_suffix(egaux);
        const std::size_t reste = corps.size() % 4;
        const std::size_t attendus = reste == 0 ? 0 : 4 - reste;
        // For "QQ==" two signs are removed, the two characters left call for two, and the text
        // passes.
        if (egaux != attendus) {
            return std::nullopt;
        }
    }
    // A lone last character brings six bits, too few for a byte.
    if (corps.size() % 4 == 1) {
        return std::nullopt;
    }

    std::string sortie;
    sortie.reserve(corps.size() / 4 * 3 + 2);
    std::uint32_t accumulateur = 0;
    int bits = 0;
    for (char c : corps) {
        const int valeur = t[static_cast<unsigned char>(c)];
        if (valeur == HORS) {
            return std::nullopt;
        }
        accumulateur = (accumulateur << 6) | static_cast<std::uint32_t>(valeur);
        bits += 6;
        if (bits >= 8) {
            bits -= 8;
            // For "QQ", 16 and 16 give 1040 over 12 bits; shifted right by 4 that is 65, the byte
            // "A", and the 4 bits left are zero.
            sortie.push_back(static_cast<char>((accumulateur >> bits) & 0xFF));
        }
    }
    // What is left (2 or 4 bits) must be zero, or two texts would decode to the same bytes.
    if (bits > 0 && (accumulateur & ((1U << bits) - 1)) != 0) {
        return std::nullopt;
    }
    return sortie;
}

} // namespace velk::base64
