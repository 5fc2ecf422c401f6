// The path plan of service projects.

#include "ouvrir/descente_plan.hpp"

#include <algorithm>
#include <set>

#include <fmt/format.h>

#include "etat/chemins.hpp"
#include "etat/noms.hpp"
#include "etat/temps.hpp"
#include "ouvrir/ouvrir.hpp"
#include "socle/systeme.hpp"
#include "veille/versions.hpp"

namespace velk::descente {

namespace fs = std::filesystem;

namespace {

// Times before 1970 become 0; cast directly, -1 would wrap to the largest 64-bit value.
std::uint64_t secondes_depuis_1970(std::int64_t secondes) {
    return secondes < 0 ? 0 : static_cast<std::uint64_t>(secondes);
}

} // namespace

Recherches recherches_reelles(registre::Instantane registre) {
    Recherches r;
    r.existe = [](const fs::path& chemin) {
        return plateforme::examiner(chemin, plateforme::Liens::non_suivis).has_value();
    };
    // The lambda owns the snapshot, so a whole plan compares against one state of the registry.
    // With a null snapshot no path has a record, and planifier then leaves the existing
    // destinations as they are.
    r.fiche = [registre =
                   std::move(registre)](const fs::path& chemin) -> std::optional<registre::Fiche> {
        if (!registre) {
            return std::nullopt;
        }
        const auto it = registre->fichiers.find(registre::cle_de(chemin));
        if (it == registre->fichiers.end()) {
            return std::nullopt;
        }
        return it->second;
    };
    r.disque = [](const fs::path& chemin) -> std::optional<EtatDisque> {
        const auto fiche = plateforme::examiner(chemin);
        if (!fiche) {
            return std::nullopt;
        }
        return EtatDisque{fiche->taille, secondes_depuis_1970(fiche->modifie)};
    };
    return r;
}

// Folders come first, then the name, whose slashes make further subfolders. The pieces are made
// safe one at a time, after the split, so that the separators between them survive.
fs::path destination_du_fichier(const fs::path& projet, const FichierDistant& fichier) {
    fs::path destination = projet;
    for (const auto& dossier : fichier.dossiers) {
        destination /= noms::chemin_sur(dossier);
    }
    std::string_view reste = fichier.nom;
    // For "a/b/c" the loop appends a, then b, and leaves c for the append below. A name without a
    // slash skips the loop.
    for (auto barre = reste.find('/'); barre != std::string_view::npos; barre = reste.find('/')) {
        destination /= noms::chemin_sur(reste.substr(0, barre));
        reste.remove_prefix(barre + 1);
    }
    destination /= noms::chemin_sur(reste);
    return destination;
}

PlanDescente planifier(const fs::path& racine, const std::vector<ProjetADescendre>& projets,
                       const ArbreDistant& arbre, const registre::Projets& connus,
                       const Recherches& recherches,
                       const std::unordered_set<std::string>& presents,
                       std::string_view etiquette) {
    PlanDescente plan;

    // 1. Known folders.
    struct Connu {
        fs::path dossier;
        const std::string* projet;
        bool sous_racine;
        bool existe;
    };
    // A project can have several known folders, some gone and some outside the root, so the facts
    // about them are gathered before one is chosen.
    std::vector<Connu> liste;
    liste.reserve(connus.size());
    std::unordered_set<std::string> ailleurs;
    std::unordered_set<std::string> existants;
    for (const auto& [texte, projet] : connus) {
        fs::path dossier(texte);
        const bool sous = chemins::commence_par(dossier, racine);
        const bool existe = recherches.existe(dossier);
        if (existe) {
            existants.insert(projet);
            if (!sous) {
                ailleurs.insert(projet);
            }
        }
        // The pointer aims at the map's own element, which outlives the list because connus is
        // only read here.
        liste.push_back({std::move(dossier), &projet, sous, existe});
    }

    struct Candidat {
        // Points into liste, which no longer grows once candidates are collected.
        const Connu* connu;
        bool vide;
    };
    std::vector<Candidat> candidats;
    for (const auto& c : liste) {
        if (c.sous_racine && c.existe && !ailleurs.contains(*c.projet)) {
            candidats.push_back({&c, ouvrir::dossier_vide(c.dossier)});
        }
    }
    // Folders with content come before empty ones, then path text and project decide, so the
    // result does not depend on the map's order. If a project has an empty "/r/A" and a filled
    // "/r/B", B is preferred.
    std::ranges::sort(candidats, [](const Candidat& a, const Candidat& b) {
        if (a.vide != b.vide) {
            return !a.vide;
        }
        if (const auto ordre = a.connu->dossier.native().compare(b.connu->dossier.native());
            ordre != 0) {
            return ordre < 0;
        }
        return *a.connu->projet < *b.connu->projet;
    });
    std::unordered_map<std::string, fs::path> prefere;
    for (const auto& c : candidats) {
        // try_emplace keeps the first candidate of a project, which the sort made the best one.
        prefere.try_emplace(*c.connu->projet, c.connu->dossier);
    }

    std::unordered_map<std::string, fs::path> dossier_de;
    std::set<std::string> pris; // normalised path texts
    for (const auto& c : liste) {
        if (!c.sous_racine) {
            continue;
        }
        // The name is reserved even when the folder is gone or its project lives elsewhere, so
        // that a new project does not settle on a path known for another one.
        pris.insert(chemins::normaliser(c.dossier));
        if (ailleurs.contains(*c.projet)) {
            continue;
        }
        if (c.existe) {
            // at() finds its entry: this branch has the same three conditions that made the folder
            // a candidate.
            dossier_de.insert_or_assign(*c.projet, prefere.at(*c.projet));
        } else if (!existants.contains(*c.projet)) {
            // A missing folder is used only when no known folder of the project exists; the first
            // one met is kept.
            dossier_de.try_emplace(*c.projet, c.dossier);
        }
    }

    // 2. Which projects have files, and which have some already here.
    std::unordered_set<std::string> avec_fichiers;
    std::unordered_set<std::string> deja_presents;
    for (const auto& f : arbre) {
        avec_fichiers.insert(f.projet);
        if (presents.contains(f.id)) {
            deja_presents.insert(f.projet);
        }
    }

    // A known folder that is gone while files of its project are recorded here: the user
    // renamed, moved or removed it, and nothing of that project is planned until its folder is
    // known again (a second copy under the old name would undo the user's change).
    std::erase_if(dossier_de, [&](const auto& entree) {
        return deja_presents.contains(entree.first) && !recherches.existe(entree.second);
    });

    // 3. New project folders, numbered against the taken set only.
    for (const auto& p : projets) {
        // A project without files gets no folder. One whose files are recorded here but whose
        // folder was dropped above must not get a new one either.
        if (dossier_de.contains(p.id) || ailleurs.contains(p.id) || deja_presents.contains(p.id) ||
            !avec_fichiers.contains(p.id)) {
            continue;
        }
        fs::path parent = racine;
        if (p.place) {
            for (const auto& composant : *p.place) {
                parent /= composant;
            }
        } else {
            parent /= p.dossier ? noms::chemin_sur(*p.dossier) : "Sur VELK";
        }
        const std::string titre = noms::chemin_sur(p.titre);
        fs::path candidat = parent / titre;
        // Numbers start at 2: with "T" and "T (2)" taken, the third project becomes "T (3)". The
        // disk is not consulted, so an existing folder that no project is known for is used as it
        // is.
        for (std::uint64_t n = 2; pris.contains(chemins::normaliser(candidat)); ++n) {
            candidat = parent / fmt::format("{} ({})", titre, n);
        }
        pris.insert(chemins::normaliser(candidat));
        plan.projets_places.emplace_back(candidat, p.id);
        dossier_de.insert_or_assign(p.id, candidat);
    }

    // 4. Folders to create.
    for (const auto& p : projets) {
        if (const auto it = dossier_de.find(p.id);
            it != dossier_de.end() && !recherches.existe(it->second)) {
            plan.dossiers_a_creer.push_back(it->second);
        }
    }

    // 5. Files.
    for (const auto& f : arbre) {
        const auto dossier = dossier_de.find(f.projet);
        if (dossier == dossier_de.end()) {
            continue;
        }
        auto destination = destination_du_fichier(dossier->second, f);
        const bool existe = recherches.existe(destination);
        // A missing destination is written only if the file is not already on disk elsewhere in
        // its project; otherwise a file the user moved would come back as a duplicate.
        if (!existe) {
            if (!presents.contains(f.id)) {
                plan.a_ecrire.push_back({f.id, std::move(destination), f.taille, f.empreinte});
            }
            continue;
        }
        const auto fiche = recherches.fiche(destination);
        // Without a record, with a record of another file, or with a version at least as recent,
        // the destination stays untouched. Recorded 3 against 3 on the service stops here; against
        // 4 it goes on.
        if (!fiche || fiche->fichier != f.id ||
            static_cast<std::int64_t>(fiche->version) >= static_cast<std::int64_t>(f.version)) {
            continue;
        }
        const auto sur_disque = recherches.disque(destination);
        // Both size and time must match the record before the file may be replaced. An unreadable
        // state counts as a local change, so the new version goes to a side copy.
        if (sur_disque && sur_disque->taille == fiche->taille &&
            sur_disque->modifie == fiche->modifie) {
            plan.a_mettre_a_jour.push_back({f.id, std::move(destination), f.taille, f.empreinte});
        } else {
            plan.conflits.push_back(
                {f.id, versions::chemin_copie(destination, etiquette), f.taille, f.empreinte});
        }
    }
    return plan;
}

} // namespace velk::descente
