// Matching candidate projects to the local folders that hold their files.

#include "suivi/adoption.hpp"

#include <system_error>
#include <unordered_map>
#include <unordered_set>

#include <fmt/format.h>

#include "etat/chemins.hpp"
#include "etat/registre.hpp"
#include "etat/texte.hpp"
#include "live/logiciels.hpp"
#include "miroir/englobante.hpp"

namespace fs = std::filesystem;

namespace velk::adoption {

namespace {

bool metadonnees_lisibles(const fs::path& chemin) {
    std::error_code ec;
    (void)fs::symlink_status(chemin, ec);
    return !ec;
}

// `chemin` as the disk spells it: a component that is there byte for byte is taken as it is;
// one that is not is the one entry of its folder with the same name but for letter case and
// composition. Nothing when one has no such entry, or several (which one the registry meant
// cannot be told). A disk that tells letter case apart holds "Mon Projet" where the registry may
// write "mon projet". A name that is not UTF-8 has no letter case: it is found by its bytes only.
std::optional<fs::path> sur_le_disque(const fs::path& chemin) {
    if (metadonnees_lisibles(chemin)) {
        return chemin;
    }
    fs::path courant;
    for (const auto partie : chemins::composants(chemin)) {
        const fs::path essai = courant / fs::path(std::string(partie));
        if (metadonnees_lisibles(essai)) {
            courant = essai;
            continue;
        }
        if (!texte::est_utf8(partie)) {
            return std::nullopt;
        }
        const std::string plie = texte::minuscules(texte::composer(partie));
        std::optional<fs::path> trouve;
        std::error_code ec;
        fs::directory_iterator it(courant.empty() ? fs::path(".") : courant, ec);
        for (const fs::directory_iterator fin; !ec && it != fin; it.increment(ec)) {
            const fs::path nom = it->path().filename();
            if (texte::est_utf8(nom.native()) &&
                texte::minuscules(texte::composer(nom.native())) == plie) {
                if (trouve) {
                    return std::nullopt;
                }
                trouve = courant / nom;
            }
        }
        if (ec || !trouve) {
            return std::nullopt;
        }
        courant = std::move(*trouve);
    }
    return courant;
}

// Service file identifier -> where it lies under `racine`, for the paths that are there now.
std::unordered_map<std::string, fs::path>
carte_des_fichiers(const fs::path& racine, const registre::Registre& registre,
                   const std::vector<std::pair<std::string, std::string>>& liens) {
    std::unordered_map<std::string, fs::path> carte;
    for (const auto& [chemin, fichier] : liens) {
        // The mirror journal writes "vide" for a file the service gave no identifier.
        if (fichier.empty() || fichier == "vide") {
            continue;
        }
        if (auto sous = chemins::relatif(racine, fs::path(chemin))) {
            carte.insert_or_assign(fichier, std::move(*sous));
        }
    }
    // What the registry records wins over the mirror journal.
    for (const auto& [chemin, fiche] : registre.fichiers) {
        if (!fiche.fichier.empty() && chemins::commence_par(fs::path(chemin), racine)) {
            carte.insert_or_assign(fiche.fichier, fs::path(chemin));
        }
    }
    // A re-spelt path may name nothing on a disk that tells letter case apart: it counts as the
    // disk spells it, and only what is there counts.
    for (auto it = carte.begin(); it != carte.end();) {
        if (auto la = sur_le_disque(it->second)) {
            it->second = std::move(*la);
            ++it;
        } else {
            it = carte.erase(it);
        }
    }
    return carte;
}

// The longest common leading run of components of the paths' parents.
fs::path dossier_commun(const std::vector<fs::path>& chemins) {
    const auto premier = chemins.front().parent_path();
    auto commun = chemins::composants(premier);
    for (std::size_t i = 1; i < chemins.size(); ++i) {
        const auto parent = chemins[i].parent_path();
        const auto autres = chemins::composants(parent);
        std::size_t n = 0;
        while (n < commun.size() && n < autres.size() && commun[n] == autres[n]) {
            ++n;
        }
        commun.resize(n);
    }
    fs::path resultat;
    for (const auto c : commun) {
        resultat /= fs::path(std::string(c));
    }
    return resultat;
}

std::string message_projets(const std::string& titre, std::size_t nombre) {
    return fmt::format("« {} » : ses fichiers sont dans {} projets du Mac", titre, nombre);
}

} // namespace

Appariement apparier(const std::vector<Candidat>& candidats, const fs::path& racine,
                     const registre::Registre& registre,
                     const std::vector<std::pair<std::string, std::string>>& liens) {
    Appariement sortie;
    if (candidats.empty()) {
        return sortie;
    }
    const auto carte = carte_des_fichiers(racine, registre, liens);
    std::unordered_map<std::string, std::string> dossiers;
    for (const auto& [dossier, projet] : registre.projets) {
        if (chemins::commence_par(fs::path(dossier), racine)) {
            dossiers.emplace(dossier, projet);
        }
    }
    std::unordered_set<std::string> reclames; // keys of the folders given

    for (const auto& candidat : candidats) {
        std::vector<fs::path> chemins_trouves;
        for (const auto& fichier : candidat.fichiers) {
            if (const auto it = carte.find(fichier); it != carte.end()) {
                chemins_trouves.push_back(it->second);
            }
        }
        if (chemins_trouves.empty()) {
            continue; // not here (yet): tried again at the next pass
        }
        const auto noter = [&](std::string texte) {
            sortie.messages.push_back({candidat.projet, std::move(texte)});
        };

        std::set<std::pair<std::string, std::string>> paires;
        bool hors_projet = false;
        for (const auto& chemin : chemins_trouves) {
            if (auto englobante = miroir::entree_englobante(dossiers, chemin)) {
                paires.insert(std::move(*englobante));
            } else {
                hors_projet = true;
            }
        }
        if (paires.size() != 1 || hors_projet) {
            noter(message_projets(candidat.titre, paires.size()));
            continue;
        }
        const fs::path ancien(paires.begin()->first);
        const std::string& ancien_projet = paires.begin()->second;

        // Spelt with F's own letters, so that the common folder lies under F.
        for (auto& chemin : chemins_trouves) {
            if (auto sous = chemins::relatif(ancien, chemin)) {
                chemin = std::move(*sous);
            }
        }
        const fs::path commun = dossier_commun(chemins_trouves);
        if (!chemins::commence_par(commun, ancien)) {
            continue;
        }
        const auto tous = chemins::composants(commun);
        const auto n_ancien = chemins::composants(ancien).size();
        fs::path relatif;
        std::optional<fs::path> trouve;
        // Each folder is tested as the disk spells it, whatever the registry's letters.
        fs::path courant = sur_le_disque(ancien).value_or(ancien);
        for (std::size_t i = n_ancien; i < tous.size(); ++i) {
            const fs::path composant(std::string(tous[i]));
            relatif /= composant;
            courant = sur_le_disque(courant / composant).value_or(courant / composant);
            if (logiciels::est_dossier_de_travail(courant)) {
                continue; // Backup, Samples...: never a project of its own
            }
            if (logiciels::dossier_a_une_session(courant)) {
                trouve = courant;
                break;
            }
        }
        if (!trouve) {
            noter(fmt::format("« {} » : ses fichiers sont {}, hors d'un dossier de projet",
                              candidat.titre,
                              relatif.empty() ? std::string("à la racine de l'ancien projet")
                                              : fmt::format("posés dans le dossier « {} »",
                                                            chemins::texte_de(relatif))));
            continue;
        }
        if (!reclames.insert(registre::cle_de(*trouve)).second) {
            noter(fmt::format("« {} » : le dossier « {} » est déjà celui d'un autre projet",
                              candidat.titre, chemins::texte_de(*trouve)));
            continue;
        }
        sortie.adoptions.push_back(
            {candidat.projet, candidat.titre, std::move(*trouve), ancien_projet, ancien});
    }
    return sortie;
}

} // namespace velk::adoption
