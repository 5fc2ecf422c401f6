/*
 * Parses a semantic version text into its numbers and labels, or yields nothing at the first
 * broken rule. lire_version cuts the text from the right: what follows '+', then what follows '-',
 * then the three dotted numbers. The labels are checked by identifiants_valides and the numbers by
 * lire_numerique; nothing is trimmed or repaired on the way.
 */
#include "socle/version_semantique.hpp"

#include <algorithm>
#include <array>

namespace velk::socle {

namespace {

bool chiffre(char c) {
    return c >= '0' && c <= '9';
}

std::optional<std::uint64_t> lire_numerique(std::string_view s) {
    if (s.empty() || !std::all_of(s.begin(), s.end(), chiffre) || (s.size() > 1 && s[0] == '0')) {
        return std::nullopt;
    }
    std::uint64_t valeur = 0;
    for (char c : s) {
        const auto d = static_cast<std::uint64_t>(c - '0');
        // Tested before multiplying, because unsigned overflow would wrap silently: after
        // 1844674407370955161 a digit 5 still gives UINT64_MAX, while a 6 is refused.
        if (valeur > (UINT64_MAX - d) / 10) {
            return std::nullopt;
        }
        valeur = valeur * 10 + d;
    }
    return valeur;
}

// Dot-separated identifiers of [0-9A-Za-z-]; numeric ones without leading zeros when asked.
bool identifiants_valides(std::string_view s, bool numeriques_stricts) {
    if (s.empty()) {
        return false;
    }
    std::size_t debut = 0;
    for (;;) {
        // The last identifier ends with the text. For "a." the second turn starts at the end,
        // finds an empty identifier and refuses.
        const std::size_t fin = std::min(s.find('.', debut), s.size());
        const std::string_view id = s.substr(debut, fin - debut);
        const bool permis = !id.empty() && std::all_of(id.begin(), id.end(), [](char c) {
            return chiffre(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
        });
        if (!permis) {
            return false;
        }
        // With the strict rule "0" and "01a" pass but "01" does not.
        if (numeriques_stricts && std::all_of(id.begin(), id.end(), chiffre) && id.size() > 1 &&
            id[0] == '0') {
            return false;
        }
        if (fin == s.size()) {
            return true;
        }
        debut = fin + 1;
    }
}

} // namespace

std::optional<VersionSemantique> lire_version(std::string_view texte) {
    VersionSemantique v;
    std::string_view reste = texte;
    // Cut before looking for '-', since the build label may hold hyphens: "1.0.0+a-b" has no
    // pre-release.
    if (const auto plus = reste.find('+'); plus != std::string_view::npos) {
        v.construction = std::string(reste.substr(plus + 1));
        if (!identifiants_valides(v.construction, false)) {
            return std::nullopt;
        }
        reste = reste.substr(0, plus);
    }
    if (const auto tiret = reste.find('-'); tiret != std::string_view::npos) {
        v.pre_publication = std::string(reste.substr(tiret + 1));
        if (!identifiants_valides(v.pre_publication, true)) {
            return std::nullopt;
        }
        reste = reste.substr(0, tiret);
    }
    std::array<std::uint64_t*, 3> champs = {&v.majeure, &v.mineure, &v.correctif};
    for (std::size_t i = 0; i < champs.size(); ++i) {
        const std::size_t point = i + 1 < champs.size() ? reste.find('.') : reste.size();
        if (point == std::string_view::npos) {
            return std::nullopt;
        }
        const auto n = lire_numerique(reste.substr(0, point));
        if (!n) {
            return std::nullopt;
        }
        *champs[i] = *n;
        // On the last turn `point` is the size, and substr(point + 1) would throw.
        reste = point < reste.size() ? reste.substr(point + 1) : std::string_view();
    }
    return v;
}

} // namespace velk::socle
