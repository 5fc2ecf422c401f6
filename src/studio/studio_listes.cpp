/*
 * Narrows directory listings down to the entries and folders that matter for sessions. The two
 * listing steps pull from a listing their caller opened, pass over what they reject and return one
 * path per call, so the caller repeats the call until it gets nothing. The search for an inner
 * session folder does this with the folder step, then chooses among the collected candidates by
 * name.
 */
#include "studio/studio.hpp"

#include "etat/chemins.hpp"
#include "etat/inventaire.hpp"
#include "etat/texte.hpp"
#include "live/logiciels.hpp"

#include <algorithm>
#include <array>
#include <string_view>

namespace velk::studio {

// The paths kept stay in their order; an empty `noms` empties the list.
void garder_noms(std::vector<std::filesystem::path>& chemins,
                 const std::vector<std::string>& noms) {
    std::erase_if(chemins, [&](const std::filesystem::path& chemin) {
        const auto parties = chemins::composants(chemin);
        // These endings name no file, so a path such as "a/.." is dropped even when `noms` holds
        // "..".
        if (parties.empty() || parties.back() == "/" || parties.back() == "." ||
            parties.back() == "..") {
            return true;
        }
        const std::string nom = texte::utf8_lossy(parties.back());
        return std::find(noms.begin(), noms.end(), nom) == noms.end();
    });
}

std::optional<std::filesystem::path> parcourir_sessions(inventaire::Listage& listage,
                                                        const std::filesystem::path& sauf) {
    while (auto entree = listage.suivant()) {
        if (entree->nom.starts_with('.')) {
            continue;
        }
        auto chemin = listage.chemin_de(*entree);
        if (!chemins::meme_chemin(chemin, sauf)) {
            return chemin;
        }
    }
    return std::nullopt;
}

std::optional<std::filesystem::path> parcourir_dossiers(inventaire::Listage& listage) {
    static constexpr std::array<std::string_view, 3> ECARTES = {"backup", "samples",
                                                                "ableton project info"};
    while (auto entree = listage.suivant()) {
        if (entree->nom.starts_with('.') || !listage.mene_a_un_dossier(*entree)) {
            continue;
        }
        // Lower-casing makes "Backup" and "BACKUP" both meet "backup"; the whole name must match,
        // so "Backup 2" goes on to the session test.
        const auto nom = texte::minuscules(texte::utf8_lossy(entree->nom));
        if (std::find(ECARTES.begin(), ECARTES.end(), nom) != ECARTES.end()) {
            continue;
        }
        auto chemin = listage.chemin_de(*entree);
        if (logiciels::dossier_a_une_session(chemin)) {
            return chemin;
        }
    }
    return std::nullopt;
}

std::optional<std::filesystem::path> sous_dossier_de_session(const std::filesystem::path& dossier) {
    const auto parties = chemins::composants(dossier);
    if (parties.empty() || parties.back() == "/") {
        return std::nullopt;
    }
    const std::string nom = texte::utf8_lossy(parties.back());
    // The space is part of the test: "Demo Project" passes, "DemoProject" and a bare "Project" do
    // not.
    if (!texte::minuscules(nom).ends_with(" project") ||
        logiciels::dossier_a_une_session(dossier)) {
        return std::nullopt;
    }
    auto listage = inventaire::Listage::ouvrir(dossier);
    if (!listage) {
        return std::nullopt;
    }
    std::vector<std::filesystem::path> candidats;
    // All candidates are gathered before one is chosen, since an exact spelling listed late must
    // win over a looser match listed early.
    while (auto candidat = parcourir_dossiers(*listage)) {
        candidats.push_back(std::move(*candidat));
    }
    // Several candidates can match loosely; sorting makes the winner the first in path order,
    // whatever order the listing gave.
    std::sort(candidats.begin(), candidats.end(),
              [](const auto& a, const auto& b) { return chemins::comparer(a, b) < 0; });
    // The folder spelled exactly as its parent, bytes for bytes, comes first; failing it, one
    // whose name matches once case and accents are set aside, which only names that are text can
    // do (a lossy text would make two different names alike).
    for (auto& candidat : candidats) {
        const auto bouts = chemins::composants(candidat);
        if (!bouts.empty() && bouts.back() == parties.back()) {
            return std::move(candidat);
        }
    }
    if (!texte::est_utf8(parties.back())) {
        return std::nullopt;
    }
    const std::string cle = texte::sans_accents(nom);
    for (auto& candidat : candidats) {
        const auto bouts = chemins::composants(candidat);
        if (!bouts.empty() && texte::est_utf8(bouts.back()) &&
            texte::sans_accents(bouts.back()) == cle) {
            return std::move(candidat);
        }
    }
    return std::nullopt;
}

} // namespace velk::studio
