/*
 * Reads rows of the rapports table back, as a JSON list for one sorte or as a short French phrase
 * for one project. The phrase rests on the newest matching row alone, so a later report replaces
 * the earlier ones instead of adding to them.
 */
#include "non_montes.hpp"

#include <fmt/format.h>

#include "base.hpp"

namespace velk::service_local {

using json = nlohmann::json;

json rapports_recus(Base& base, const std::string& sorte) {
    json sortie = json::array();
    for (const auto& l : base.lire(
             "SELECT corps, cree_le, user_id FROM rapports WHERE sorte = ? ORDER BY id", {sorte}))
        sortie.push_back({{"corps", json::parse(texte(l[0]), nullptr, false)},
                          {"cree_le", texte(l[1])},
                          {"utilisateur", texte(l[2])}});
    return sortie;
}

namespace {

// A missing or non-string member gives "?", so a partly filled entry still shows in the list.
std::string champ(const json& f, const char* cle) {
    const auto it = f.find(cle);
    return it != f.end() && it->is_string() ? it->get<std::string>() : std::string("?");
}

} // namespace

std::string non_montes_du_projet(Base& base, const std::string& projet) {
    const auto l = base.une("SELECT corps FROM rapports WHERE sorte = 'signaler_non_montes' AND "
                            "json_extract(corps, '$.p_projet') = ? ORDER BY id DESC LIMIT 1",
                            {projet});
    if (!l)
        return "—";
    // With exceptions turned off, unreadable text parses to a discarded value; that is not an
    // object, so it ends in the same dash as no report.
    const auto corps = json::parse(texte((*l)[0]), nullptr, false);
    const auto fichiers = corps.is_object() ? corps.value("p_fichiers", json::array()) : json();
    if (!fichiers.is_array())
        return "—";
    if (fichiers.empty())
        return "tout est sur le site";
    std::string liste;
    // Two entries read "a.wav (raison), b.wav (?)" when the second has no reason.
    for (const auto& f : fichiers) {
        if (!f.is_object())
            continue;
        liste += fmt::format("{}{} ({})", liste.empty() ? "" : ", ", champ(f, "chemin"),
                             champ(f, "raison"));
    }
    return fmt::format("{} fichier(s) pas sur le site : {}", fichiers.size(), liste);
}

} // namespace velk::service_local
