// Folder tests, registry projects under a root, and the small tests of the mirror's passes.

#include "miroir/aides.hpp"

#include <nlohmann/json.hpp>

#include "etat/chemins.hpp"
#include "etat/registre.hpp"
#include "etat/texte.hpp"

namespace velk::miroir {

namespace {

// The component with combining accents dropped and the lower-case accented letters folded; a
// capital keeps its accent, so that "Été" and "Ete" stay two names.
std::string plie(std::string_view composant) {
    std::string sortie;
    sortie.reserve(composant.size());
    for (std::size_t i = 0; i < composant.size();) {
        const std::size_t debut = i;
        const char32_t c = texte::caractere_suivant(composant, i);
        // A combining mark is skipped and the rest goes through the letter folding, so "e"
        // followed by U+0301 and the single character "é" both give "e".
        if (c < 0x300 || c > 0x36F) {
            texte::sans_accent(composant.substr(debut, i - debut), sortie);
        }
    }
    return sortie;
}

bool meme_composant(std::string_view a, std::string_view b) {
    // Byte equality is tried first, which spares building two folded strings when the names are
    // identical.
    return a == b || plie(a) == plie(b);
}

// The number of the folder's components when the path lies in it, else nothing.
std::optional<std::size_t> profondeur_dans(const std::vector<std::string_view>& dossier,
                                           const std::vector<std::string_view>& chemin) {
    // A path with fewer components cannot lie in the folder; this test also keeps chemin[i] in
    // range below.
    if (chemin.size() < dossier.size()) {
        return std::nullopt;
    }
    for (std::size_t i = 0; i < dossier.size(); ++i) {
        if (!meme_composant(dossier[i], chemin[i])) {
            return std::nullopt;
        }
    }
    return dossier.size();
}

} // namespace

bool est_sous(const std::filesystem::path& chemin, const std::filesystem::path& dossier) {
    return profondeur_dans(chemins::composants(dossier), chemins::composants(chemin)).has_value();
}

ProjetsSousRacine projets_sous_racine(app::Appli& appli, const std::filesystem::path& racine) {
    ProjetsSousRacine sortie;
    const auto registre = registre::lire(appli);
    const auto parties_racine = chemins::composants(racine);
    for (const auto& [dossier, projet] : registre->projets) {
        const std::filesystem::path chemin(dossier);
        const auto parties = chemins::composants(chemin);
        const auto n = profondeur_dans(parties_racine, parties);
        // A count equal to the path's own size means the project folder is the root itself, which
        // would give an empty key.
        if (!n || *n == parties.size()) {
            continue;
        }
        CleDossier cle;
        // The key starts after the root's components and is folded: root /a/b and project /a/b/C/D
        // give the key {C, D}.
        for (std::size_t i = *n; i < parties.size(); ++i) {
            cle.push_back(texte::sans_accents(parties[i]));
        }
        // Only proper prefixes are added: the key {A, B, C} gives {A} and {A, B}, and a key of one
        // component gives none. This must come before the key is moved into the project set.
        for (std::size_t longueur = 1; longueur < cle.size(); ++longueur) {
            sortie.au_dessus.emplace(cle.begin(),
                                     cle.begin() + static_cast<std::ptrdiff_t>(longueur));
        }
        sortie.projets.insert(std::move(cle));
    }
    return sortie;
}

bool est_solo(const std::vector<nlohmann::json>& lignes) {
    if (lignes.empty() || !lignes.front().is_object()) {
        return false;
    }
    // The type is checked before get_ref, which throws on a value that is not text.
    const auto kind = lignes.front().find("kind");
    return kind != lignes.front().end() && kind->is_string() &&
           kind->get_ref<const std::string&>() == "solo";
}

bool a_monter(const IndexFaits& journal, const IndexFaits& autre, const FichierMiroir& fichier) {
    const std::string cle = registre::cle_de(fichier.chemin);
    const std::pair<std::uint64_t, std::uint64_t> attendu{fichier.taille, fichier.modifie};
    // One exact match in either index is enough. With (10, 100) in the journal and a file now at
    // (10, 200), the answer is true unless the other index holds (10, 200).
    for (const IndexFaits* index : {&journal, &autre}) {
        if (const auto trouve = index->find(cle);
            trouve != index->end() && trouve->second == attendu) {
            return false;
        }
    }
    return true;
}

} // namespace velk::miroir
