#include "etat/noms_ignores.hpp"

#include <algorithm>
#include <array>
#include <string>

#include "etat/chemins.hpp"
#include "etat/texte.hpp"

namespace velk::logiciels {

bool nom_a_ignorer(const std::filesystem::path& chemin) {
    return nom_ignore(chemins::nom_fichier(chemin));
}

bool nom_ignore(std::string_view nom) {
    if (nom.empty() || !texte::est_utf8(nom)) {
        return false;
    }
    if (nom.front() == '.') {
        return true;
    }
    static constexpr std::array<std::string_view, 6> SYSTEME = {
        "icon\r", "cache", "caches", "__macosx", "thumbs.db", "desktop.ini"};
    // Every name of the list is ASCII: a longer name, or one with an other first letter, cannot
    // match; this spares the case mapping of nearly every entry of a walk.
    const auto bas = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; };
    const char premiere = bas(nom.front());
    if (premiere != '_' && premiere != 'i' && premiere != 'c' && premiere != 't' &&
        premiere != 'd') {
        return false;
    }
    const std::string minuscule = texte::minuscules(nom);
    if (minuscule.starts_with("_corbeille velk")) {
        return true;
    }
    return std::find(SYSTEME.begin(), SYSTEME.end(), minuscule) != SYSTEME.end();
}

} // namespace velk::logiciels
