/*
 * Keeps window states in one JSON object keyed by window label. Reading drops unusable entries one
 * by one, so a bad entry does not cost the others. Saving reads the file again, replaces a single
 * entry and writes the whole object back.
 */
#include "plateforme/etat_fenetres.hpp"

#include <cmath>
#include <fstream>
#include <sstream>

#include <nlohmann/json.hpp>

#include "etat/disque.hpp"
#include "etat/json.hpp"

namespace velk::plateforme {

namespace {

using json = nlohmann::json;

std::optional<json> lire_json(const std::filesystem::path& fichier) {
    std::ifstream f(fichier, std::ios::binary);
    if (!f) {
        return std::nullopt;
    }
    std::ostringstream s;
    s << f.rdbuf();
    auto valeur = velk::json::lire_souple(s.str());
    // Valid JSON that is not an object, such as an array, counts as no file at all.
    if (valeur.is_discarded() || !valeur.is_object()) {
        return std::nullopt;
    }
    return valeur;
}

std::optional<double> nombre(const json& objet, const char* cle) {
    auto it = objet.find(cle);
    if (it == objet.end() || !it->is_number()) {
        return std::nullopt;
    }
    const double v = it->get<double>();
    return std::isfinite(v) ? std::optional<double>(v) : std::nullopt;
}

} // namespace

std::map<std::string, EtatFenetre> lire_etats_fenetres(const std::filesystem::path& fichier) {
    std::map<std::string, EtatFenetre> etats;
    auto racine = lire_json(fichier);
    if (!racine) {
        return etats;
    }
    for (const auto& [etiquette, valeur] : racine->items()) {
        if (!valeur.is_object()) {
            continue;
        }
        auto largeur = nombre(valeur, "largeur");
        auto hauteur = nombre(valeur, "hauteur");
        // The size is required but the position is not: 800 by 0 is dropped, while 800 by 600
        // without "x" is kept with x empty.
        if (!largeur || !hauteur || *largeur <= 0 || *hauteur <= 0) {
            continue;
        }
        EtatFenetre e;
        e.largeur = *largeur;
        e.hauteur = *hauteur;
        e.x = nombre(valeur, "x");
        e.y = nombre(valeur, "y");
        auto m = valeur.find("maximisee");
        // The type is tested first because get would throw on a value that is not a boolean; a
        // string "true" gives false.
        e.maximisee = m != valeur.end() && m->is_boolean() && m->get<bool>();
        etats.emplace(etiquette, e);
    }
    return etats;
}

std::expected<void, std::error_code> enregistrer_etat_fenetre(const std::filesystem::path& fichier,
                                                              const std::string& etiquette,
                                                              const EtatFenetre& etat) {
    // Starts from the raw JSON, not from lire_etats_fenetres, so entries which that function skips
    // survive the save.
    json racine = lire_json(fichier).value_or(json::object());
    json e = {{"largeur", etat.largeur}, {"hauteur", etat.hauteur}, {"maximisee", etat.maximisee}};
    // The position is saved only as a pair. As the entry is built anew, a state lacking either
    // coordinate also erases the position saved before.
    if (etat.x && etat.y) {
        e["x"] = *etat.x;
        e["y"] = *etat.y;
    }
    racine[etiquette] = std::move(e);
    std::error_code ec;
    std::filesystem::create_directories(fichier.parent_path(), ec);
    if (ec) {
        return std::unexpected(ec);
    }
    return disque::ecrire_atomique(fichier, racine.dump(2));
}

} // namespace velk::plateforme
