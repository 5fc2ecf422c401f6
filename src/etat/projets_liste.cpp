#include "etat/projets_liste.hpp"

#include "etat/json.hpp"

namespace velk::main {

std::vector<ProjetListe> lignes_dossiers_projet(const nlohmann::json& lignes) {
    std::vector<ProjetListe> sortie;
    if (!lignes.is_array()) {
        return sortie;
    }
    for (const nlohmann::json& ligne : lignes) {
        auto id = json::texte(ligne, "id");
        if (!id) {
            continue;
        }
        sortie.push_back({std::move(*id), json::texte(ligne, "title").value_or("Sans titre"),
                          json::texte(json::membre(ligne, "project_folders"), "name")});
    }
    return sortie;
}

} // namespace velk::main
