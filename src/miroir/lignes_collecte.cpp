// Lists the mirror pass builds from service rows and from its walked files.

#include "miroir/lignes.hpp"

#include <nlohmann/json.hpp>

#include "etat/chemins.hpp"
#include "etat/registre.hpp"

namespace velk::miroir {

std::vector<service::ProjetDuSite> lignes_id_titre(const std::vector<nlohmann::json>& lignes) {
    std::vector<service::ProjetDuSite> paires;
    for (const auto& ligne : lignes) {
        // A row without both texts is dropped, so the result can be shorter than the input.
        if (auto paire = service::ligne_id_titre(ligne)) {
            paires.push_back(std::move(*paire));
        }
    }
    return paires;
}

std::vector<EntreeLigne> entrees_de_montee(const std::vector<FichierMiroir>& fichiers,
                                           const IndexFaits& index) {
    std::vector<EntreeLigne> entrees;
    entrees.reserve(fichiers.size());
    for (const auto& fichier : fichiers) {
        // The lookup must use the same path text that keys the index, or no file would ever be
        // found there.
        const auto trouve = index.find(registre::cle_de(fichier.chemin));
        // A file recorded with 10 bytes that now has 12 gives false and counts as still to send,
        // as does one whose time alone moved.
        const bool deja = trouve != index.end() && trouve->second.first == fichier.taille &&
                          trouve->second.second == fichier.modifie;
        entrees.push_back({cle_de_ligne(fichier), fichier.taille, deja});
    }
    return entrees;
}

} // namespace velk::miroir
