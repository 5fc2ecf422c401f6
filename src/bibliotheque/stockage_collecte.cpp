/*
 * Turns JSON into the lists the storage saver works from: the folders named in an array, and the
 * put-aside copies whose day of waiting is over. The functions share no state and read neither
 * file nor clock, since the caller passes the text and the time. An entry of the wrong shape is
 * dropped alone and the others still count.
 */
#include "bibliotheque/stockage_collecte.hpp"

#include <nlohmann/json.hpp>

#include "etat/chemins.hpp"
#include "etat/json.hpp"

namespace velk::stockage {

namespace {

constexpr std::uint64_t UN_JOUR = 86'400;

} // namespace

std::vector<std::string> dossiers_listes(const nlohmann::json& elements) {
    std::vector<std::string> dossiers;
    if (!elements.is_array()) {
        return dossiers;
    }
    for (const auto& element : elements) {
        if (auto dossier = json::texte(element, "dossier")) {
            dossiers.push_back(std::move(*dossier));
        }
    }
    return dossiers;
}

std::vector<LibereEchu> liberes_echus(std::string_view texte, std::uint64_t maintenant) {
    std::vector<LibereEchu> echus;
    while (!texte.empty()) {
        const std::size_t fin = texte.find('\n');
        const std::string_view ligne = texte.substr(0, fin);
        // After a last line without a line break, `fin + 1` would wrap to 0 and the same text
        // would be read forever.
        texte = fin == std::string_view::npos ? std::string_view{} : texte.substr(fin + 1);

        const auto valeur = json::lire_souple(ligne);
        if (!valeur.is_object()) {
            continue;
        }
        // Any value but null means the quarantine copy is gone, false included.
        if (const auto efface = valeur.find("efface");
            efface != valeur.end() && !efface->is_null()) {
            continue;
        }
        const auto quand = json::entier_positif(valeur, "quand");
        // A date ahead of the clock counts as age 0. A line dated 1,000 waits at 87,399 and is due
        // at 87,400.
        if (!quand || (*quand < maintenant ? maintenant - *quand : 0) < UN_JOUR) {
            continue;
        }
        auto vers = json::texte(valeur, "vers");
        const auto fichiers = valeur.find("fichiers");
        if (!vers || fichiers == valeur.end() || !fichiers->is_array()) {
            continue;
        }
        LibereEchu echu{std::filesystem::path(chemins::octets_fideles(*vers)), {}};
        for (const auto& fichier : *fichiers) {
            if (fichier.is_string()) {
                echu.fichiers.push_back(fichier.get<std::string>());
            }
        }
        echus.push_back(std::move(echu));
    }
    return echus;
}

} // namespace velk::stockage
