// Readers of the replies of the deposit and upload routes.

#include "envois/depot.hpp"

#include <charconv>
#include <limits>

#include <fmt/format.h>

#include "miroir/rest.hpp"

namespace velk::depot {

namespace {

constexpr std::string_view BLANCS = " \t\n\r\f\v";

// The result is a view into `texte`, so it must not outlive it. Text made only of blanks gives an
// empty view.
std::string_view rogner(std::string_view texte) {
    const auto debut = texte.find_first_not_of(BLANCS);
    if (debut == std::string_view::npos) {
        return {};
    }
    const auto fin = texte.find_last_not_of(BLANCS);
    return texte.substr(debut, fin - debut + 1);
}

} // namespace

std::string resume_reponse(std::string_view corps) {
    const auto debut = corps.find_first_not_of(BLANCS);
    // A body whose first non-blank character is "<" is taken for a page and reduced to its title.
    // Only a bare lower-case "<title>" is found; without one, or with a blank one, the page is
    // "sans titre".
    if (debut != std::string_view::npos && corps[debut] == '<') {
        std::string_view titre;
        if (const auto ouvre = corps.find("<title>"); ouvre != std::string_view::npos) {
            const auto dedans = ouvre + 7;
            if (const auto ferme = corps.find("</title>", dedans);
                ferme != std::string_view::npos) {
                titre = rogner(corps.substr(dedans, ferme - dedans));
            }
        }
        return fmt::format("page HTML : {}",
                           titre.empty() ? std::string_view("sans titre") : titre);
    }
    return miroir::premiers_caracteres(corps, 300);
}

// Only a 503 has a delay, in seconds. "7" and "+7" give 7, "0" gives 1 and "500" gives 120; a
// missing header or a date gives 10.
std::optional<std::uint64_t> delai_503(int statut, std::optional<std::string_view> retry_after) {
    if (statut != 503) {
        return std::nullopt;
    }
    constexpr std::uint64_t DEFAUT = 10;
    if (!retry_after) {
        return DEFAUT;
    }
    auto texte = rogner(*retry_after);
    if (texte.starts_with('+')) {
        texte.remove_prefix(1);
    }
    if (texte.empty() || texte.front() < '0' || texte.front() > '9') {
        return DEFAUT;
    }
    std::uint64_t valeur = 0;
    const auto [fin, erreur] = std::from_chars(texte.data(), texte.data() + texte.size(), valeur);
    // The digits must fill the whole text, so "5s" falls back to 10. So does a number too large
    // for 64 bits, rather than being capped at 120.
    if (erreur != std::errc() || fin != texte.data() + texte.size()) {
        return DEFAUT;
    }
    if (valeur == 0) {
        return 1;
    }
    return std::min<std::uint64_t>(valeur, 120);
}

} // namespace velk::depot
