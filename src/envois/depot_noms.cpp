// Names the uploads leave out, the words of a name, and the service entry of a local file.

#include "envois/depot_noms.hpp"

#include <filesystem>

#include "etat/texte.hpp"
#include "miroir/noms_ignores.hpp"
#include "ouvrir/descente_fiches.hpp"
#include "rendus/rendu_variante.hpp"

namespace velk::depot {

bool fichier_a_ignorer(std::string_view nom) {
    if (nom.starts_with('.') || nom.ends_with(".tmp")) {
        return true;
    }
    return miroir::nom_a_ignorer(nom);
}

// Works in two passes: the first copies to `reste` what lies outside brackets, the second cuts
// `reste` into words. A label leaves no separator behind, so "a[x]b" becomes the single word "ab",
// while "a [x] b" gives "a b". A "[" that is never closed drops the rest of the name.
std::string mots_du_nom(std::string_view nom) {
    std::string reste;
    std::size_t profondeur = 0;
    for (const char c : nom) {
        if (c == '[') {
            ++profondeur;
        } else if (c == ']' && profondeur > 0) {
            --profondeur;
        } else if (profondeur == 0) {
            reste.push_back(c);
        }
    }
    std::string sortie;
    std::size_t i = 0;
    std::size_t debut_mot = 0;
    const auto finir_mot = [&](std::size_t fin) {
        const std::string_view mot = std::string_view(reste).substr(debut_mot, fin - debut_mot);
        if (!mot.empty() && !rendu::nom_de_variante_texte(mot)) {
            if (!sortie.empty()) {
                sortie.push_back(' ');
            }
            sortie.append(mot);
        }
    };
    while (i < reste.size()) {
        const std::size_t avant = i;
        // `caractere_suivant` moves `i` past the character it returns, so `avant` is where the
        // blank starts and `i` where the next word may start. Two blanks in a row make an empty
        // word, which `finir_mot` skips.
        if (texte::est_blanc(texte::caractere_suivant(reste, i))) {
            finir_mot(avant);
            debut_mot = i;
        }
    }
    finir_mot(reste.size());
    return sortie;
}

const descente::FichierDistant* trouver_fiche(const std::vector<descente::FichierDistant>& fichiers,
                                              const std::optional<std::string>& id,
                                              std::string_view chemin) {
    if (id) {
        for (const auto& fichier : fichiers) {
            if (fichier.id == *id) {
                return &fichier;
            }
        }
    }
    std::vector<std::string> cles;
    for (const auto& composant : std::filesystem::path(chemin)) {
        const auto nom = composant.native();
        // A leading "/" and the empty component left by a trailing "/" are no part of the key
        // list.
        if (nom.empty() || nom == "/") {
            continue;
        }
        cles.push_back(texte::cle_nom(texte::rogner(texte::utf8_lossy(nom))));
    }
    if (cles.empty()) {
        return nullptr;
    }
    for (const auto& fichier : fichiers) {
        // The count is compared first, which keeps `cles[k]` in range below: "a/b/c.wav" gives
        // three keys and can only match an entry with two folders.
        if (fichier.dossiers.size() + 1 != cles.size() ||
            texte::cle_nom(texte::rogner(fichier.nom)) != cles.back()) {
            continue;
        }
        bool pareil = true;
        for (std::size_t k = 0; k < fichier.dossiers.size() && pareil; ++k) {
            pareil = texte::cle_nom(texte::rogner(fichier.dossiers[k])) == cles[k];
        }
        if (pareil) {
            return &fichier;
        }
    }
    return nullptr;
}

} // namespace velk::depot
