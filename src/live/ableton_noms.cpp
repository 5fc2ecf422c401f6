/*
 * Splits a name into words in one pass over its decoded characters, keeping those that are neither
 * bare numbers nor version marks.
 */
#include "live/ableton.hpp"

#include "etat/texte.hpp"

#include <algorithm>

namespace velk::ableton {

namespace {

bool chiffres(std::string_view mot) {
    return !mot.empty() &&
           std::all_of(mot.begin(), mot.end(), [](char c) { return c >= '0' && c <= '9'; });
}

} // namespace

std::vector<std::string_view> nettoyer_nom(std::string_view texte) {
    std::vector<std::string_view> mots;
    std::size_t debut = 0;
    const auto couper = [&](std::size_t fin) {
        const std::string_view mot = texte.substr(debut, fin - debut);
        if (!mot.empty() && !chiffres(mot) && !(mot.front() == 'v' && chiffres(mot.substr(1)))) {
            mots.push_back(mot);
        }
    };
    for (std::size_t i = 0; i < texte.size();) {
        const std::size_t avant = i;
        // An invalid sequence reads as U+FFFD, which is no letter: it separates words.
        if (!texte::lettre_ou_chiffre(texte::caractere_suivant(texte, i))) {
            couper(avant);
            // `i` already stands past the separator, so the next word starts there; two separators
            // in a row give an empty run, which `couper` drops.
            debut = i;
        }
    }
    // The last word has no separator after it.
    couper(texte.size());
    return mots;
}

} // namespace velk::ableton
