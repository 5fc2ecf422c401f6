// The comparison's report: canari.json, written and read back, and its sentence.

#include "suivi/canari.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "etat/disque.hpp"
#include "etat/json.hpp"
#include "noyau/appli.hpp"

namespace velk::canari {

namespace {

using nlohmann::json;

// Turns a text into a quoted, escaped JSON string. Bytes that are not valid UTF-8 become the
// replacement character; with the library's default handler, dump would throw on them. Such a text
// therefore does not read back byte for byte.
std::string chaine(std::string_view texte) {
    return json(std::string(texte)).dump(-1, ' ', false, json::error_handler_t::replace);
}

// Appends one member without a comma or line break after it: the caller adds them. `marge` indents
// the key and the closing brace, and the two inner lines get two spaces more. The key goes in
// unescaped, so it must be plain text.
void ecrire_compte(std::string& sortie, std::string_view cle, const Compte& compte,
                   std::string_view marge) {
    sortie += fmt::format("{}\"{}\": {{\n{}  \"fichiers\": {},\n{}  \"octets\": {}\n{}}}", marge,
                          cle, marge, compte.fichiers, marge, compte.octets, marge);
}

// --- Strict reading ---

// A member that must be there, or null.
const json* requis(const json& objet, std::string_view cle) {
    // A member present with the value null gives a pointer to that null value, not a null pointer:
    // lire_bilan_texte relies on this to tell the two apart.
    const auto it = objet.find(cle);
    return it == objet.end() ? nullptr : &*it;
}

// Only a number written as plain digits: "-0", fractions and exponents are refused.
std::optional<std::uint64_t> compte_de(const json* valeur) {
    // The library keeps an integer above 2^64 - 1 as a floating-point number, so it is refused
    // here too.
    if (valeur == nullptr || !valeur->is_number_unsigned()) {
        return std::nullopt;
    }
    return valeur->get<std::uint64_t>();
}

std::optional<std::string> texte_de(const json* valeur) {
    if (valeur == nullptr || !valeur->is_string()) {
        return std::nullopt;
    }
    return valeur->get<std::string>();
}

std::optional<Compte> lire_compte(const json* valeur) {
    if (valeur == nullptr || !valeur->is_object()) {
        return std::nullopt;
    }
    const auto fichiers = compte_de(requis(*valeur, "fichiers"));
    const auto octets = compte_de(requis(*valeur, "octets"));
    if (!fichiers || !octets) {
        return std::nullopt;
    }
    return Compte{*fichiers, *octets};
}

std::optional<Ecart> lire_ecart(const json& valeur) {
    if (!valeur.is_object()) {
        return std::nullopt;
    }
    // Not const, unlike the two counts, so that the strings can be moved into the result.
    auto dossier = texte_de(requis(valeur, "dossier"));
    auto projet = texte_de(requis(valeur, "projet"));
    const auto disque = lire_compte(requis(valeur, "disque"));
    const auto site = lire_compte(requis(valeur, "site"));
    if (!dossier || !projet || !disque || !site) {
        return std::nullopt;
    }
    return Ecart{std::move(*dossier), std::move(*projet), *disque, *site};
}

} // namespace

std::string texte_compte(const Compte& compte) {
    // Doubled braces print as single ones: 3 files of 1200 bytes give "Compte { fichiers: 3,
    // octets: 1200 }".
    return fmt::format("Compte {{ fichiers: {}, octets: {} }}", compte.fichiers, compte.octets);
}

std::optional<std::filesystem::path> chemin_bilan(app::Appli& appli) {
    const auto& donnees = appli.dossier_donnees();
    if (!donnees) {
        return std::nullopt;
    }
    return *donnees / "canari.json";
}

std::string ecrire_bilan(const Bilan& bilan) {
    std::string s = fmt::format("{{\n  \"quand\": {},\n  \"org\": {},\n  \"identiques\": {},\n",
                                bilan.quand, chaine(bilan.org), bilan.identiques);
    s += "  \"ecarts\": [";
    // The separator goes before each element, so nothing trails after the last one, which strict
    // JSON would refuse.
    for (std::size_t i = 0; i < bilan.ecarts.size(); ++i) {
        const auto& e = bilan.ecarts[i];
        s += i == 0 ? "\n" : ",\n";
        s += fmt::format("    {{\n      \"dossier\": {},\n      \"projet\": {},\n",
                         chaine(e.dossier), chaine(e.projet));
        ecrire_compte(s, "disque", e.disque, "      ");
        s += ",\n";
        ecrire_compte(s, "site", e.site, "      ");
        s += "\n    }";
    }
    // An empty list closes on its own line as "ecarts": [], while a filled one puts the bracket on
    // a new line.
    s += bilan.ecarts.empty() ? "],\n" : "\n  ],\n";
    s += "  \"sans_projet\": [";
    for (std::size_t i = 0; i < bilan.sans_projet.size(); ++i) {
        s += i == 0 ? "\n    " : ",\n    ";
        s += chaine(bilan.sans_projet[i]);
    }
    s += bilan.sans_projet.empty() ? "],\n" : "\n  ],\n";
    s += fmt::format("  \"erreur\": {},\n  \"ecarts_de_place\": {}\n}}",
                     bilan.erreur ? chaine(*bilan.erreur) : std::string("null"),
                     bilan.ecarts_de_place);
    return s;
}

// Accepts the whole report or nothing: one wrong member, even deep in a list, discards it. est_due
// takes a missing report as due, so a damaged file leads to a new comparison.
std::optional<Bilan> lire_bilan_texte(std::string_view texte) {
    if (velk::json::octet_nul(texte)) {
        return std::nullopt;
    }
    auto lu = velk::json::lire_strict(texte);
    if (!lu || !lu->is_object()) {
        return std::nullopt;
    }
    const json& racine = *lu;
    Bilan bilan;
    const auto quand = compte_de(requis(racine, "quand"));
    auto org = texte_de(requis(racine, "org"));
    const auto identiques = compte_de(requis(racine, "identiques"));
    const json* ecarts = requis(racine, "ecarts");
    const json* sans_projet = requis(racine, "sans_projet");
    // These five members are required; an empty list passes.
    if (!quand || !org || !identiques || ecarts == nullptr || !ecarts->is_array() ||
        sans_projet == nullptr || !sans_projet->is_array()) {
        return std::nullopt;
    }
    bilan.quand = *quand;
    bilan.org = std::move(*org);
    bilan.identiques = *identiques;
    for (const auto& e : *ecarts) {
        auto ecart = lire_ecart(e);
        if (!ecart) {
            return std::nullopt;
        }
        bilan.ecarts.push_back(std::move(*ecart));
    }
    for (const auto& d : *sans_projet) {
        if (!d.is_string()) {
            return std::nullopt;
        }
        bilan.sans_projet.push_back(d.get<std::string>());
    }
    // Missing and null both mean no failure, and ecrire_bilan writes null; another type discards
    // the report.
    if (const json* erreur = requis(racine, "erreur"); erreur != nullptr && !erreur->is_null()) {
        auto t = texte_de(erreur);
        if (!t) {
            return std::nullopt;
        }
        bilan.erreur = std::move(*t);
    }
    // A report without this member is accepted and keeps the default of Bilan. Unlike for
    // "erreur", an explicit null is refused.
    if (const json* place = requis(racine, "ecarts_de_place"); place != nullptr) {
        const auto n = compte_de(place);
        if (!n) {
            return std::nullopt;
        }
        bilan.ecarts_de_place = *n;
    }
    return bilan;
}

std::optional<Bilan> lire_bilan(app::Appli& appli) {
    const auto chemin = chemin_bilan(appli);
    if (!chemin) {
        return std::nullopt;
    }
    const auto lu = disque::lire_fichier(*chemin);
    if (lu.issue != disque::Lecture::Issue::lu) {
        return std::nullopt;
    }
    return lire_bilan_texte(lu.octets);
}

// Gives the sentence of every outcome, not just of the failure. A recorded failure hides the
// counts, and its reason is left to the caller. With 2 gaps, 1 folder without project and 5
// identical: "2 projets ne correspondent pas, 1 dossier sans projet sur le site (5 identiques)."
std::string pas_pu_se_faire(const Bilan& bilan) {
    if (bilan.erreur) {
        return "Pas pu se faire.";
    }
    const auto d = bilan.ecarts.size();
    const auto f = bilan.sans_projet.size();
    const auto i = bilan.identiques;
    if (d == 0 && f == 0) {
        // French keeps the singular for zero, hence the test on 2: "(0 projet)".
        return fmt::format("Dossier et site identiques ({} projet{}).", i, i >= 2 ? "s" : "");
    }
    std::string parties;
    if (d != 0) {
        parties = fmt::format("{} projet{} ne correspond{} pas", d, d != 1 ? "s" : "",
                              d != 1 ? "ent" : "");
    }
    if (f != 0) {
        if (!parties.empty()) {
            parties += ", ";
        }
        parties += fmt::format("{} dossier{} sans projet sur le site", f, f != 1 ? "s" : "");
    }
    return fmt::format("{} ({} identique{}).", parties, i, i >= 2 ? "s" : "");
}

} // namespace velk::canari
