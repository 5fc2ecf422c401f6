#include "bibliotheque/bibliotheque.hpp"

#include "etat/texte.hpp"
#include "live/live.hpp"
#include "suivi/suivi_site.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <string_view>

namespace velk::bibliotheque {

namespace {

bool extension_de_son(std::string_view nom) {
    static constexpr std::array<std::string_view, 7> SONS = {"wav", "aif", "aiff", "flac",
                                                             "mp3", "m4a", "ogg"};
    const std::size_t point = nom.rfind('.');
    if (point == std::string_view::npos || point == 0) {
        return false;
    }
    const std::string extension = texte::minuscules(nom.substr(point + 1));
    return std::find(SONS.begin(), SONS.end(), extension) != SONS.end();
}

// The entry's own metadata: a link counts as present even when its target is gone.
bool present(const std::filesystem::path& chemin) {
    struct stat etat {};
    return ::lstat(chemin.c_str(), &etat) == 0;
}

} // namespace

std::vector<SonsManquants> sons_du_set(const std::vector<std::filesystem::path>& sets,
                                       const std::filesystem::path& base,
                                       const std::unordered_set<std::string>& cles) {
    std::vector<SonsManquants> sortie;
    for (const auto& set : sets) {
        const auto texte = live::texte_du_set(set);
        if (!texte) {
            continue;
        }
        SonsManquants manquants{set, {}};
        for (const auto& reference : suivi_site::fichiers_du_set(*texte)) {
            if (!extension_de_son(reference.nom)) {
                continue;
            }
            if (reference.relatif && present(base / *reference.relatif)) {
                continue;
            }
            if (reference.absolu && present(*reference.absolu)) {
                continue;
            }
            if (cles.contains(texte::cle_nom(reference.nom))) {
                continue;
            }
            if (std::find(manquants.noms.begin(), manquants.noms.end(), reference.nom) ==
                manquants.noms.end()) {
                manquants.noms.push_back(reference.nom);
            }
        }
        if (!manquants.noms.empty()) {
            sortie.push_back(std::move(manquants));
        }
    }
    return sortie;
}

} // namespace velk::bibliotheque
