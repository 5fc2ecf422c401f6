/*
 * Turns the outcome of a route into a reply and reads what the routes need from a request. Bodies
 * go through Corps: lire_objet calls lire_corps, which pulls the chunks from the content reader
 * and marks the body as read. A body or identity that can't be accepted leaves by a thrown refus
 * carrying its status, while entete_entier returns none instead.
 */
#include "http.hpp"

#include <charconv>

#include <httplib.h>

#include "comptes.hpp"
#include "outils.hpp"
#include "service.hpp"

namespace velk::service_local {

void repondre_json(httplib::Response& res, int statut, const nlohmann::json& j) {
    res.status = statut;
    res.set_content(j.dump(), "application/json; charset=utf-8");
}

void repondre_html(httplib::Response& res, int statut, const std::string& html) {
    res.status = statut;
    res.set_header("Cache-Control", "no-store");
    res.set_content(html, "text/html; charset=utf-8");
}

void rediriger(httplib::Response& res, const std::string& adresse) {
    res.status = 303;
    res.set_header("Location", adresse);
    res.set_header("Cache-Control", "no-store");
}

std::string lire_corps(Corps& corps, std::size_t limite) {
    std::string texte;
    if (!corps.lecteur)
        return texte;
    bool trop = false;
    // Set before reading, so a body abandoned halfway also counts as read.
    corps.lu = true;
    const bool ok = (*corps.lecteur)([&](const char* d, std::size_t n) {
        if (texte.size() + n > limite) {
            trop = true;
            return false;
        }
        texte.append(d, n);
        return true;
    });
    // Tested before ok, because stopping the reader from the callback makes it return false as
    // well; the other way round, an oversized body would be reported as 400.
    if (trop)
        throw refus(413, "Corps trop long.");
    if (!ok)
        throw refus(400, "Corps interrompu.");
    return texte;
}

nlohmann::json lire_objet(Corps& corps) {
    auto j = nlohmann::json::parse(lire_corps(corps), nullptr, false);
    if (!j.is_object())
        throw refus(400, "Corps illisible.");
    return j;
}

Identite exiger_identite(Service& s, const httplib::Request& req) {
    const auto id = identifier(s, req, true);
    if (id)
        return *id;
    switch (id.error()) {
    case RefusAcces::absent:
        throw refus(401, "Connecte-toi sur le site pour continuer.");
    case RefusAcces::expire:
        throw refus(401, "Session expirée : reconnecte-toi.");
    default:
        throw refus(401, "Jeton refusé : reconnecte-toi.");
    }
}

std::optional<std::uint64_t> entete_entier(const httplib::Request& req, const char* nom) {
    if (!req.has_header(nom))
        return std::nullopt;
    const auto v = rogner(req.get_header_value(nom));
    std::uint64_t n = 0;
    const auto [p, ec] = std::from_chars(v.data(), v.data() + v.size(), n);
    // The whole value has to be digits: 42 is read, while an empty value, -1, 12a or a number past
    // 64 bits gives none.
    if (ec != std::errc() || p != v.data() + v.size())
        return std::nullopt;
    return n;
}

} // namespace velk::service_local
