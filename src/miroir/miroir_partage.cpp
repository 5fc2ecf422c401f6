// Pairing by path, the order of a pass's files and the projects' folders on the service.
#include "miroir/appariement.hpp"
#include "miroir/dossiers_des_projets.hpp"
#include "miroir/ordre_passe.hpp"

#include "etat/chemins.hpp"
#include "etat/inventaire.hpp"
#include "etat/json.hpp"

namespace velk::miroir {

namespace {

// The size check keeps `b[i]` in range. Only A to Z are folded, so the bytes of an accented letter
// must match exactly.
bool egal_ascii_sans_casse(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) {
        return false;
    }
    for (std::size_t i = 0; i < a.size(); ++i) {
        auto bas = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; };
        if (bas(a[i]) != bas(b[i])) {
            return false;
        }
    }
    return true;
}

} // namespace

std::vector<Apparie>
apparier_par_chemin(const std::vector<EntreeChemin>& entrees,
                    const std::unordered_map<std::string, std::string>& valeurs) {
    std::vector<Apparie> sortie;
    for (const EntreeChemin& entree : entrees) {
        // The output keeps the order of `entrees`. An entry whose path has no value is dropped,
        // and one listed twice comes out twice.
        if (auto trouve = valeurs.find(chemins::texte_de(entree.chemin)); trouve != valeurs.end()) {
            sortie.push_back({entree.chemin, entree.nombre, trouve->second});
        }
    }
    return sortie;
}

CleOrdre cle_d_ordre(const std::unordered_set<std::string>& rapatries,
                     const std::filesystem::path& chemin, std::string_view dossier,
                     std::string_view nom, std::string_view genre) {
    CleOrdre cle;
    // With an empty set, each file gets true, so this field then separates nothing.
    cle.hors_rapatries = rapatries.empty() || !rapatries.contains(chemin.native());
    bool premier_en_cours = false;
    bool fourre_tout = false;
    std::size_t debut = 0;
    for (bool premier = true;; premier = false) {
        const std::size_t fin = dossier.find('/', debut);
        // On the last segment `fin` is npos and `substr` clamps the count to the end. An empty
        // `dossier` gives one empty segment, which matches neither name.
        const std::string_view segment = dossier.substr(debut, fin - debut);
        if (premier && egal_ascii_sans_casse(segment, "En cours")) {
            premier_en_cours = true;
        }
        if (egal_ascii_sans_casse(segment, "Fourre-tout")) {
            fourre_tout = true;
        }
        if (fin == std::string_view::npos) {
            break;
        }
        debut = fin + 1;
    }
    // "Fourre-tout" at any depth wins over a leading "En cours": "En cours/Fourre-tout" ranks 2,
    // "En cours/Mix" 0, and "Mix/En cours" 1.
    cle.rang = fourre_tout ? 2 : (premier_en_cours ? 0 : 1);
    cle.chemin = dossier;
    cle.nom = nom;
    cle.hors_session = genre != "session";
    return cle;
}

std::unordered_map<std::string, std::optional<std::string>>
dossiers_des_projets(const nlohmann::json& lignes) {
    std::unordered_map<std::string, std::optional<std::string>> sortie;
    if (!lignes.is_array()) {
        return sortie;
    }
    for (const nlohmann::json& ligne : lignes) {
        // A row without an "id" text is skipped, and the last of several rows with one id wins. A
        // project without a folder stays in the map with an empty value, which tells it from an
        // unknown project.
        if (auto id = json::texte(ligne, "id")) {
            sortie.insert_or_assign(std::move(*id), json::texte(ligne, "folder_id"));
        }
    }
    return sortie;
}

} // namespace velk::miroir
