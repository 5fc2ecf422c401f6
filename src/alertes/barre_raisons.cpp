// Stop-reason codes read from the texts the mirror writes.

#include "alertes/barre_raisons.hpp"

#include "etat/texte.hpp"

#include <initializer_list>
#include <string>

namespace velk::barre {

namespace {

// Plain substring search with no word boundaries, so "401" is also found inside a longer number;
// an empty text matches none of the words used here.
bool contient_un(std::string_view dans, std::initializer_list<std::string_view> mots) {
    for (const std::string_view mot : mots) {
        if (dans.find(mot) != std::string_view::npos) {
            return true;
        }
    }
    return false;
}

} // namespace

std::string_view nom(RaisonArret raison) {
    switch (raison) {
    case RaisonArret::place_mac:
        return "place_mac";
    case RaisonArret::reconnexion:
        return "reconnexion";
    case RaisonArret::reserve_pleine:
        return "reserve_pleine";
    case RaisonArret::suspendu:
        return "suspendu";
    }
    // Reached only by a value outside the enumerators.
    return "suspendu";
}

// The first matching group wins, so the order of the tests matters: "place libre, erreur 401"
// gives place_mac, not reconnexion.
std::optional<RaisonArret> raison_arret(std::string_view raison) {
    const std::string bas = texte::minuscules(raison);
    // The code is compared whole because its underscore keeps it from matching "place basse" or
    // "place libre".
    if (bas == "place_mac" || contient_un(bas, {"place basse", "place libre", "go libres"})) {
        return RaisonArret::place_mac;
    }
    if (contient_un(bas, {"reconnect", "401", "jwt"})) {
        return RaisonArret::reconnexion;
    }
    // A 5xx refusal of the site may mention storage without the storage being full.
    if (!contient_un(bas, {"site (5"}) &&
        contient_un(bas, {"réserve", "reserve", "413", "stockage"})) {
        return RaisonArret::reserve_pleine;
    }
    // Texts holding "site (5" also get here: "site (503) : stockage" matches nothing below and
    // yields no code.
    if (contient_un(bas, {"mis en pause", "suspendu"})) {
        return RaisonArret::suspendu;
    }
    return std::nullopt;
}

} // namespace velk::barre
