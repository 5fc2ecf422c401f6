/*
 * Reorders a project's folder names in memory, without touching the disk; both layouts recognise a
 * standard folder through the same accent-blind lookup.
 */
#include "envois/depose.hpp"

#include <optional>
#include <string_view>

#include "etat/texte.hpp"

namespace velk::depose {

namespace {

std::optional<std::string> standard(std::string_view nom) {
    const auto cle = texte::sans_accents(nom);
    for (const char* s : DOSSIERS_STANDARD) {
        if (cle == texte::sans_accents(s)) {
            return std::string(s);
        }
    }
    return std::nullopt;
}

} // namespace

std::vector<std::string> dossier_canonique(const std::vector<std::string>& noms, bool studio) {
    // Guards the noms[1] reads and the begin() + 2 below.
    if (noms.size() < 2) {
        return noms;
    }
    std::vector<std::string> r;
    if (!studio) {
        auto s = standard(noms[1]);
        if (!s) {
            return noms;
        }
        // noms[0] is dropped here: {"Rock", "idees", "A"} gives {"Idées", "A"}.
        r.push_back(std::move(*s));
        r.insert(r.end(), noms.begin() + 2, noms.end());
        return r;
    }
    r.push_back(noms[1]);
    if (noms.size() >= 3) {
        if (auto s = standard(noms[2])) {
            // noms[0] is dropped here too: {"Rock", "Ana", "live", "A"} gives {"Ana", "Live",
            // "A"}.
            r.push_back(std::move(*s));
            r.insert(r.end(), noms.begin() + 3, noms.end());
            return r;
        }
    }
    // Without a standard third name every name is kept: {"Rock", "Ana", "A"} gives {"Ana", "Rock",
    // "A"}.
    r.push_back(noms[0]);
    r.insert(r.end(), noms.begin() + 2, noms.end());
    return r;
}

} // namespace velk::depose
