/*
 * Turns JSON rows into typed records: the plain reader demands both texts, and the folder reader
 * builds on it before looking up the folder in the caller's table.
 */
#include "etat/service.hpp"

#include "etat/json.hpp"

namespace velk::service {

std::optional<ProjetDuSite> ligne_id_titre(const nlohmann::json& ligne) {
    auto id = json::texte(ligne, "id");
    auto titre = json::texte(ligne, "title");
    if (!id || !titre) {
        return std::nullopt;
    }
    return ProjetDuSite{std::move(*id), std::move(*titre)};
}

std::optional<ProjetDuSiteRange>
ligne_id_titre_dossier(const std::unordered_map<std::string, std::string>& dossiers,
                       const nlohmann::json& ligne) {
    auto projet = ligne_id_titre(ligne);
    if (!projet) {
        return std::nullopt;
    }
    // Both texts are moved out of `projet`, which must not be read after this.
    ProjetDuSiteRange sortie{std::move(projet->id), std::move(projet->title), std::nullopt};
    if (auto dossier = json::texte(ligne, "folder_id")) {
        if (auto trouve = dossiers.find(*dossier); trouve != dossiers.end()) {
            sortie.dossier = trouve->second;
        }
    }
    return sortie;
}

} // namespace velk::service
