/*
 * Decides from names and paths alone what counts as a set, which paths are left aside, and under
 * which key two spellings of a path compare as equal. The functions keep no state of their own,
 * but `noms_de_sets` advances the listing it is given and `noter_chemin_de_noms` adds to the
 * caller's set. The tests work on text, while a set that was found is returned with its original
 * bytes.
 */
#include "bibliotheque/bibliotheque.hpp"

#include "bibliotheque/fichiers.hpp"
#include "etat/chemins.hpp"
#include "etat/inventaire.hpp"
#include "etat/texte.hpp"
#include "rendus/rendu.hpp"
#include "rendus/rendu_variante.hpp"

#include <algorithm>

namespace velk::bibliotheque {

// Stops at the first match, leaving the listing just after it, so another call finds the next set.
// An absent listing and an exhausted one both give nothing.
std::optional<std::string> noms_de_sets(std::optional<inventaire::Listage>& listage) {
    if (!listage) {
        return std::nullopt;
    }
    while (auto entree = listage->suivant()) {
        // The name's bytes: the set is renamed by them. Its text only decides.
        const std::string nom = texte::utf8_lossy(entree->nom);
        if (nom.starts_with('.')) {
            continue;
        }
        const std::string minuscule = texte::minuscules(nom);
        if (minuscule.ends_with(".als") && texte::nombre_caracteres(minuscule) >= 4) {
            return std::string(entree->nom);
        }
    }
    return std::nullopt;
}

void noter_chemin_de_noms(std::set<CheminDeNoms>& chemins, const CheminDeNoms& chemin,
                          std::size_t n) {
    // The clamp lets `n` exceed the length: for {"a", "b", "c"}, 2 notes {"a", "b"} and 9 notes
    // the whole chain.
    const auto fin = chemin.begin() + static_cast<std::ptrdiff_t>(std::min(n, chemin.size()));
    chemins.emplace(chemin.begin(), fin);
}

bool est_un_set(std::string_view nom) {
    if (rendu::nom_de_variante_texte(nom) || rendu::nom_fabrique(nom) ||
        nom.find("(plugins à jour)") != std::string_view::npos) {
        return false;
    }
    std::string_view sans = nom;
    if (sans.ends_with(".als")) {
        sans.remove_suffix(4);
    }
    const std::string cle = texte::cle_nom(texte::rogner(sans));
    const auto espace = cle.rfind(' ');
    // Only the last whole word is judged: "morceau live.als" is refused for "live", while
    // "olive.als" is accepted because its single word is compared entire.
    const std::string_view dernier = espace == std::string::npos
                                         ? std::string_view(cle)
                                         : std::string_view(cle).substr(espace + 1);
    return dernier != "live" && dernier != "reel" && dernier != "reels" && dernier != "old";
}

// Separators are unified before the key is made, so "a\b" and "a/b" give the same one.
std::string cle_chemin(const std::filesystem::path& chemin) {
    std::string texte = chemins::texte_de(chemin);
    std::ranges::replace(texte, '\\', '/');
    return texte::cle_nom(texte);
}

} // namespace velk::bibliotheque

namespace velk::fichiers {

bool hors_corbeille(std::string_view chemin) {
    // The slashes on both sides matter: a path inside a ".Trash" folder is refused, a name merely
    // containing that text is not.
    if (rendu::chemin_fabrique(std::filesystem::path(chemin)) ||
        chemin.find("/.Trash/") != std::string_view::npos) {
        return false;
    }
    return chemin.find("/Library/CloudStorage/") == std::string_view::npos;
}

} // namespace velk::fichiers
