// Variant-looking names: dates, times, numbers in parentheses, labels and copy words.

#include "rendus/rendu_variante.hpp"

#include <string>

#include "etat/chemins.hpp"
#include "etat/texte.hpp"

namespace velk::rendu {

namespace {

bool chiffre(char c) {
    return c >= '0' && c <= '9';
}

// Digits at `i` for `n` bytes.
bool chiffres(std::string_view t, std::size_t i, std::size_t n) {
    // Refuses a range that runs past the end, so callers may ask near the end of the text before
    // checking its length.
    if (i + n > t.size()) {
        return false;
    }
    for (std::size_t k = 0; k < n; ++k) {
        if (!chiffre(t[i + k])) {
            return false;
        }
    }
    return true;
}

bool tige_de_variante(std::string_view tige) {
    // Lower-casing comes first because the words and the "h" of a time are compared in lower case
    // only.
    const std::string t = texte::minuscules(tige);
    if (t.find('[') != std::string::npos) {
        return true;
    }
    for (const std::string_view mot : {"copie", "final final", "export essai"}) {
        if (t.find(mot) != std::string::npos) {
            return true;
        }
    }
    // Each start position is tried, with no check of what surrounds the match: "19h305" passes
    // through the "9h30" at its second character.
    for (std::size_t i = 0; i < t.size(); ++i) {
        // 2024-05-01
        if (chiffres(t, i, 4) && i + 10 <= t.size() && t[i + 4] == '-' && chiffres(t, i + 5, 2) &&
            t[i + 7] == '-' && chiffres(t, i + 8, 2)) {
            return true;
        }
        // 9h30
        if (chiffre(t[i]) && i + 4 <= t.size() && t[i + 1] == 'h' && chiffres(t, i + 2, 2)) {
            return true;
        }
        // (2)
        if (t[i] == '(') {
            std::size_t j = i + 1;
            while (j < t.size() && chiffre(t[j])) {
                ++j;
            }
            // At least one digit is needed and the parenthesis must close right after it: "(12)"
            // passes, "()" and "(2b)" do not.
            if (j > i + 1 && j < t.size() && t[j] == ')') {
                return true;
            }
        }
    }
    return false;
}

} // namespace

bool nom_de_variante_texte(std::string_view nom) {
    // Only the last dot cuts: "Mix.9h30.wav" leaves "Mix.9h30", while ".copie" stays whole, since
    // its stem would otherwise be empty.
    const auto point = nom.rfind('.');
    return tige_de_variante(point == std::string_view::npos || point == 0 ? nom
                                                                          : nom.substr(0, point));
}

bool nom_de_variante(const std::filesystem::path& chemin) {
    return nom_de_variante_texte(texte::utf8_lossy(chemin.filename().native()));
}

} // namespace velk::rendu
