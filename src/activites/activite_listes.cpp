/*
 * Turns raw findings into the forms the rest of the module works with: audio files found on disk
 * become local files with size and modification time, and JSON folder rows become a map from
 * identifier to parent and name. The two functions share no state, and both skip entries they
 * cannot use instead of failing.
 */
#include "activites/activite.hpp"

#include "etat/chemins.hpp"
#include "etat/json.hpp"
#include "socle/systeme.hpp"

namespace velk::activite {

std::vector<FichierLocal> fichiers_avec_date(std::vector<inventaire::AudioTrouve> trouves) {
    std::vector<FichierLocal> sortie;
    sortie.reserve(trouves.size());
    // Files listed folder by folder: each folder is opened once.
    plateforme::ExamenParDossier metadonnees;
    for (auto& trouve : trouves) {
        const auto etat = metadonnees.examiner(trouve.chemin);
        if (!etat || etat->taille == 0) {
            continue;
        }
        // Read before the path is moved into the new entry.
        std::string nom = chemins::nom_fichier(trouve.chemin);
        sortie.push_back({std::move(trouve.chemin), std::move(nom), std::move(trouve.dossier),
                          etat->taille,
                          etat->modifie < 0 ? 0 : static_cast<std::uint64_t>(etat->modifie)});
    }
    return sortie;
}

std::unordered_map<std::string, std::pair<std::optional<std::string>, std::string>>
arbre_dossiers(const nlohmann::json& lignes) {
    std::unordered_map<std::string, std::pair<std::optional<std::string>, std::string>> sortie;
    if (!lignes.is_array()) {
        return sortie;
    }
    for (const nlohmann::json& ligne : lignes) {
        if (auto id = json::texte(ligne, "id")) {
            // When an identifier is repeated, the last row wins.
            sortie.insert_or_assign(std::move(*id),
                                    std::pair(json::texte(ligne, "parent_id"),
                                              json::texte(ligne, "name").value_or("Dossier")));
        }
    }
    return sortie;
}

} // namespace velk::activite
