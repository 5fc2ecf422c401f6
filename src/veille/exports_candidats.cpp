// Which files the export filing takes: the refusal rules, the paths being filed, and the files
// that downloads have just written.

#include <algorithm>
#include <system_error>

#include "activites/lecture_reprise.hpp"
#include "bibliotheque/racine.hpp"
#include "etat/chemins.hpp"
#include "etat/texte.hpp"
#include "live/logiciels.hpp"
#include "miroir/etat_miroir.hpp"
#include "miroir/noms_ignores.hpp"
#include "noyau/appli.hpp"
#include "veille/exports.hpp"
#include "veille/importation.hpp"

namespace velk::exports {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// Folds only the letters A to Z, one byte at a time, so accented letters must match exactly. The
// size test comes first because std::equal reads as many bytes from `b` as `a` holds.
bool egal_ascii_sans_casse(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               const auto bas = [](char c) {
                   return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
               };
               return bas(x) == bas(y);
           });
}

} // namespace

bool extension_d_export(const fs::path& chemin) {
    const auto extension = chemins::extension_minuscule(chemin);
    return extension &&
           std::find(EXTENSIONS.begin(), EXTENSIONS.end(), *extension) != EXTENSIONS.end();
}

EnCours& en_cours(app::Appli& appli) {
    // The list is per application, so its users share one list and one lock.
    return appli.etat<EnCours>();
}

bool est_en_cours(app::Appli& appli, const fs::path& chemin) {
    auto& liste = en_cours(appli);
    std::lock_guard verrou(liste.verrou);
    return std::any_of(liste.chemins.begin(), liste.chemins.end(),
                       [&](const fs::path& p) { return chemins::meme_chemin(p, chemin); });
}

// The search and the insertion share one lock, so of two tasks started for the same path only one
// gets true. The search is written out again because est_en_cours would lock the same
// non-recursive mutex a second time.
bool ajouter_en_cours(app::Appli& appli, const fs::path& chemin) {
    auto& liste = en_cours(appli);
    std::lock_guard verrou(liste.verrou);
    if (std::any_of(liste.chemins.begin(), liste.chemins.end(),
                    [&](const fs::path& p) { return chemins::meme_chemin(p, chemin); })) {
        return false;
    }
    liste.chemins.push_back(chemin);
    return true;
}

void retirer_en_cours(app::Appli& appli, const fs::path& chemin) {
    auto& liste = en_cours(appli);
    std::lock_guard verrou(liste.verrou);
    oter_chemin(liste.chemins, chemin);
}

bool vu_recemment(const fs::path& chemin) {
    // An equal number of components narrows "lies under" to "is the same path": a download
    // recorded as /a does not match /a/mix.wav, though the file lies under it.
    const std::size_t n = chemins::composants(chemin).size();
    auto& poses = activite::poses_recentes();
    const auto maintenant = socle::horloge::maintenant();
    std::lock_guard verrou(poses.verrou);
    return std::any_of(poses.entrees.begin(), poses.entrees.end(), [&](const auto& pose) {
        return maintenant - pose.quand < 600s && chemins::composants(pose.chemin).size() == n &&
               chemins::relatif(pose.chemin, chemin).has_value();
    });
}

std::vector<fs::path> dossiers_d_export() {
    const auto maison = chemins::dossier_personnel();
    if (!maison) {
        return {};
    }
    return {*maison / "Desktop", *maison / "Music", *maison / "Documents", *maison / "Downloads"};
}

bool dans_exports(const fs::path& chemin) {
    const auto parties = chemins::composants(chemin);
    // Only the direct parent counts: P/Exports/mix.wav passes, P/Exports/old/mix.wav does not. The
    // size test keeps the unsigned index from wrapping on a path of one component.
    return parties.size() >= 2 && egal_ascii_sans_casse(parties[parties.size() - 2], "Exports");
}

bool dossier_du_logiciel(std::string_view nom) {
    return nom == "exports" || logiciels::est_dossier_propre(nom);
}

std::vector<fs::path> racines_miroir(app::Appli& appli) {
    std::vector<fs::path> racines;
    for (const auto& etat : miroir::etats(appli)) {
        racines.emplace_back(etat.racine);
    }
    return racines;
}

std::vector<fs::path> racines_guettees(app::Appli& appli) {
    auto racines = racines_miroir(appli);
    if (auto bibliotheque = bibliotheque::racine()) {
        std::error_code ec;
        // With an error code, a library that cannot be reached reads as "not a folder" and is left
        // out instead of throwing.
        if (fs::is_directory(*bibliotheque, ec)) {
            racines.push_back(std::move(*bibliotheque));
        }
    }
    return racines;
}

std::optional<std::string_view> raison_de_refus(const fs::path& chemin,
                                                const fs::path& dossier_projet,
                                                const std::vector<fs::path>& exports,
                                                const std::vector<fs::path>& racines) {
    const std::string nom = chemins::nom_fichier(chemin);
    if (nom.starts_with('.') || miroir::nom_a_ignorer(nom)) {
        return "fichier caché ou de travail";
    }
    if (!extension_d_export(chemin)) {
        return "ni audio ni vidéo";
    }
    // The open project is tested before the roots, since its own folder can lie in a mirror root:
    // the other way round, its exports would be refused as another project's.
    if (const auto dedans = chemins::relatif(dossier_projet, chemin)) {
        const auto parties = chemins::composants(*dedans);
        const std::size_t profondeur = chemins::composants(dossier_projet).size();
        // `dedans` still carries the project folder's components, so index `profondeur` is the
        // first level below it. With a folder of 3 components, a file of 4 lies directly inside
        // and is accepted at once; with 5 or more, component 3 is the subfolder to check. Only
        // that level is looked at, so P/Bounces/Exports/mix.wav passes here and is left to
        // dans_exports.
        if (parties.size() <= profondeur + 1) {
            return std::nullopt;
        }
        if (dossier_du_logiciel(texte::minuscules(parties[profondeur]))) {
            return "dossier du logiciel ou déjà dans Exports";
        }
        return std::nullopt;
    }
    if (std::any_of(racines.begin(), racines.end(),
                    [&](const fs::path& r) { return chemins::relatif(r, chemin).has_value(); })) {
        return "dans le dossier d'un autre projet";
    }
    const fs::path parent = chemin.parent_path();
    // The parent must be the export folder itself: a file in a subfolder of Desktop falls through
    // to the last refusal.
    if (std::any_of(exports.begin(), exports.end(),
                    [&](const fs::path& e) { return chemins::meme_chemin(e, parent); })) {
        // Both names go through the same key function before they are compared. An empty project
        // key is refused below because every name starts with the empty string.
        const std::string cle_projet = texte::cle_nom(importation::cle_du_fichier(dossier_projet));
        const std::string cle = texte::cle_nom(nom);
        // The project's key must be a whole word of the name: with "Mix" open, "mixtape ami.mp3"
        // stays in Downloads.
        if (!cle_projet.empty() &&
            (cle == cle_projet || (cle.starts_with(cle_projet) && cle[cle_projet.size()] == ' '))) {
            return std::nullopt;
        }
        return "son nom ne cite pas le projet ouvert";
    }
    return "hors des dossiers d'export";
}

bool est_candidat(app::Appli& appli, const fs::path& chemin) {
    if (!extension_d_export(chemin)) {
        return false;
    }
    // Comes before the download and project tests: a path being filed, destination included, stays
    // claimed until its task ends, even if the set is closed meanwhile.
    if (est_en_cours(appli, chemin)) {
        return true;
    }
    if (vu_recemment(chemin)) {
        return false;
    }
    const auto ouvert = projet_du_set_ouvert(appli);
    if (!ouvert) {
        return false;
    }
    if (raison_de_refus(chemin, ouvert->dossier, dossiers_d_export(), racines_miroir(appli))) {
        return false;
    }
    // Catches an "Exports" folder deeper than the first level of the project, which the refusal
    // rules let through.
    return !dans_exports(chemin);
}

} // namespace velk::exports
