// Short forms of error texts, for records and messages the user reads.

#include "miroir/raisons.hpp"

#include <algorithm>
#include <limits>

#include "etat/texte.hpp"

namespace velk::miroir {

std::string raison_courte(std::string_view texte) {
    // Refusals carry their request and reply trace, transport errors their technical detail.
    std::size_t coupure = std::string_view::npos;
    for (std::string_view marque : {" [POST ", " [PUT ", " : error "}) {
        coupure = std::min(coupure, texte.find(marque));
    }
    return std::string(texte.substr(0, coupure));
}

std::optional<std::pair<std::string, std::string>> couper_au_deux_points(std::string_view texte) {
    const auto place = texte.find(" : ");
    if (place == std::string_view::npos) {
        return std::nullopt;
    }
    return std::pair{std::string(texte.substr(0, place)), std::string(texte.substr(place + 3))};
}

void compter_erreur(ErreursDeSuite& erreurs, std::string_view texte) {
    constexpr std::size_t LONGUEUR_MAX = 60;
    const std::string_view partie = texte.substr(0, texte.find(" : "));
    // Errors that differ only by a size, a count or a time are the same error; the status of a
    // service refusal is not a detail.
    const bool statut =
        partie.find("(4") != std::string_view::npos || partie.find("(5") != std::string_view::npos;
    std::string signature;
    std::size_t copies = 0;
    std::size_t fin = 0; // end of the part the signature stands for
    for (std::size_t i = 0; i < partie.size() && copies < LONGUEUR_MAX;) {
        const std::size_t debut = i;
        const char32_t c = texte::caractere_suivant(partie, i);
        if (!statut && c >= U'0' && c <= U'9') {
            continue;
        }
        signature.append(partie.substr(debut, i - debut));
        ++copies;
        fin = i;
    }
    // The digits right after the last character kept belong to it ("Projet 12").
    while (!statut && fin < partie.size() && partie[fin] >= '0' && partie[fin] <= '9') {
        ++fin;
    }
    erreurs.lisible = std::string(partie.substr(0, fin));
    if (signature == erreurs.texte) {
        if (erreurs.nombre < std::numeric_limits<std::uint32_t>::max()) {
            ++erreurs.nombre;
        }
    } else {
        erreurs.texte = std::move(signature);
        erreurs.nombre = 1;
    }
}

} // namespace velk::miroir
