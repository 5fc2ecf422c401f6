/*
 * Prepares texts and paths for the rest of the opening code without keeping any state. One part
 * quotes a text for a database filter, the other splits a project's files into those to take and
 * those to leave. The split works on path components and looks at names only, never at the
 * contents of a file.
 */
#include "ouvrir/ouvrir.hpp"

#include "etat/chemins.hpp"
#include "etat/texte.hpp"

#include <algorithm>
#include <cstddef>

namespace velk::ouvrir {

namespace {

// Only A to Z are folded, by adding 32 ('B' 66 becomes 'b' 98); other bytes must match exactly.
// The sizes are compared first because std::equal reads as many bytes from `b` as `a` holds.
bool egal_sans_casse_ascii(std::string_view a, std::string_view b) {
    const auto bas = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; };
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(),
                                              [&](char x, char y) { return bas(x) == bas(y); });
}

} // namespace

std::string entre_guillemets(std::string_view texte) {
    const std::string_view rogne = texte::rogner(texte);
    std::string sortie;
    sortie.reserve(rogne.size() + 2);
    sortie.push_back('"');
    for (const char c : rogne) {
        // The text a"b comes out as "a\"b", quotes included; an empty one gives just the two
        // quotes.
        if (c == '\\' || c == '"') {
            sortie.push_back('\\');
        }
        sortie.push_back(c);
    }
    sortie.push_back('"');
    return sortie;
}

std::pair<std::vector<std::filesystem::path>, std::vector<std::filesystem::path>>
hors_backup(const std::vector<std::filesystem::path>& fichiers,
            const std::filesystem::path& projet) {
    const std::size_t profondeur = chemins::composants(projet).size();
    std::pair<std::vector<std::filesystem::path>, std::vector<std::filesystem::path>> listes;
    for (const auto& fichier : fichiers) {
        const auto parties = chemins::composants(fichier);
        // Skipping the project's own components keeps a project that itself lies under a "Backup"
        // folder from losing all its files.
        const std::size_t debut = chemins::commence_par(fichier, projet) ? profondeur : 0;
        const bool sous_backup =
            std::any_of(parties.begin() + static_cast<std::ptrdiff_t>(debut), parties.end(),
                        // An invalid sequence never reads as a letter: the raw bytes answer
                        // for the text.
                        [](std::string_view p) { return egal_sans_casse_ascii(p, "Backup"); });
        // One component left means directly in the folder: Samples/a.wav leaves two and is
        // refused, Old/b.als passes by its extension, and backup/c.als is refused despite it.
        const bool pris = !sous_backup && (parties.size() - debut == 1 ||
                                           chemins::extension_minuscule(fichier) == "als");
        (pris ? listes.first : listes.second).push_back(fichier);
    }
    return listes;
}

} // namespace velk::ouvrir
