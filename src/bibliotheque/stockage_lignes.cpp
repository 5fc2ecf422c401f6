/*
 * Adds up the "octets" of a list of rows, and decides whether a list of files matches a reference
 * map by identifier, size and fingerprint, a single mismatch being enough to refuse.
 */
#include "bibliotheque/stockage.hpp"

#include "etat/json.hpp"

namespace velk::stockage {

std::uint64_t somme_octets(const nlohmann::json& lignes) {
    std::uint64_t total = 0;
    if (!lignes.is_array()) {
        return total;
    }
    for (const nlohmann::json& ligne : lignes) {
        total += json::entier_positif(ligne, "octets").value_or(0);
    }
    return total;
}

bool memes_fichiers(const std::vector<EntreeFichier>& entrees,
                    const std::map<std::string, EntreeFichier>& reference) {
    // Nothing compared proves nothing: without this, an empty list would skip the loop and count
    // as a full match.
    if (entrees.empty()) {
        return false;
    }
    for (const auto& entree : entrees) {
        // An empty fingerprint is a file that could not be read: it is identical to nothing.
        if (!entree.cle || entree.empreinte.empty()) {
            return false;
        }
        const auto trouvee = reference.find(*entree.cle);
        if (trouvee == reference.end() || trouvee->second.taille != entree.taille ||
            trouvee->second.empreinte != entree.empreinte) {
            return false;
        }
    }
    return true;
}

} // namespace velk::stockage
