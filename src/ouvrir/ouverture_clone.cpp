// Copies of another local folder of a project into its new place, before anything is downloaded.

#include "ouvrir/ouverture.hpp"

#include <algorithm>
#include <array>
#include <optional>
#include <vector>

#include <fmt/format.h>

#include "etat/chemins.hpp"
#include "etat/journal.hpp"
#include "ouvrir/ouverture_parcours.hpp"
#include "ouvrir/ouvrir.hpp"
#include "socle/systeme.hpp"

namespace velk::ouvrir {

namespace fs = std::filesystem;
using plateforme::Fiche;

namespace {

// Copies one regular file to a target that must not exist yet (created exclusively, so a file
// that appears meanwhile is never replaced), then gives it the source's times.
bool copier_fichier(const fs::path& source, const fs::path& cible) {
    // The link refusal is set on the open itself, so a link put in the file's place after the walk
    // looked at it is not meant to be read through.
    plateforme::Ouverture lecture;
    lecture.sans_lien = true;
    const auto entree = plateforme::Descripteur::ouvrir(source, lecture);
    if (!entree) {
        return false;
    }
    const auto s = entree->examiner();
    // The kind is checked on the descriptor that will be read, not on the path again, so the
    // answer holds for the very file being copied.
    if (!s || !s->fichier()) {
        return false;
    }
    plateforme::Ouverture ecriture;
    ecriture.acces = plateforme::Ouverture::Acces::ecriture;
    ecriture.creer = true;
    ecriture.exclusif = true;
    ecriture.sans_lien = true;
    // Only the nine permission bits pass: a source at 04755 gives 0755, without its set-user-id
    // bit.
    ecriture.droits = s->droits & 0777U;
    const auto sortie = plateforme::Descripteur::ouvrir(cible, ecriture);
    if (!sortie) {
        return false;
    }
    // Size, content and dates go through the two open descriptors. On failure the target is
    // removed, because a truncated file left there would count as already present at the next
    // clone.
    if (!plateforme::copier_contenu_et_dates(*entree, *sortie, s->taille)) {
        std::error_code ignoree;
        fs::remove(cible, ignoree); // ours: created exclusively above
        return false;
    }
    return true;
}

// A registered path that has become a link to a folder gives false here, so it is never taken as a
// source.
bool est_dossier_reel(const fs::path& chemin) {
    const auto s = plateforme::examiner(chemin, plateforme::Liens::non_suivis);
    return s && s->dossier();
}

bool finit_par(std::string_view nom, std::string_view fin) {
    return nom.size() >= fin.size() && nom.substr(nom.size() - fin.size()) == fin;
}

} // namespace

Clonage cloner_depuis_ailleurs(app::Appli& appli, const std::string& projet,
                               const fs::path& dossier) {
    Clonage bilan;
    const auto registre = registre::lire(appli);
    struct Candidat {
        fs::path chemin;
        bool vide;
    };
    std::vector<Candidat> candidats;
    for (const auto& [texte, id] : registre->projets) {
        if (id != projet) {
            continue;
        }
        fs::path chemin(texte);
        // Nesting is refused both ways: with a source that holds `dossier`, the walk would meet
        // the copies it is making.
        if (chemins::commence_par(chemin, dossier) || chemins::commence_par(dossier, chemin) ||
            !est_dossier_reel(chemin)) {
            continue;
        }
        const bool vide = dossier_vide(chemin);
        candidats.push_back({std::move(chemin), vide});
    }
    // Also protects the choice below, since `min_element` on an empty list gives the end iterator,
    // which must not be dereferenced.
    if (candidats.empty()) {
        return bilan;
    }
    // With an empty /a and a non-empty /b, /b wins; the path order decides only between two
    // folders that are both empty or both not.
    const auto source =
        std::ranges::min_element(candidats, [](const Candidat& a, const Candidat& b) {
            if (a.vide != b.vide) {
                return !a.vide;
            }
            return chemins::comparer(a.chemin, b.chemin) < 0;
        })->chemin;
    bilan.source = source;

    parcourir_sans_liens(source, [&](const fs::path& chemin, std::string_view nom, const Fiche& s) {
        if (!s.fichier() || finit_par(nom, ".velkpart") || finit_par(nom, ".velknouveau")) {
            return; // links, devices, and downloads not finished or set aside
        }
        const auto relatif = chemin.lexically_relative(source);
        // The relative path is joined to `dossier` next, so one starting with ".." would write
        // outside it.
        if (relatif.empty() || *relatif.begin() == "..") {
            return;
        }
        const fs::path cible = dossier / relatif;
        // Saves the folder creation and the copy when something is there; the exclusive creation
        // in `copier_fichier` still decides if a file appears after this test.
        if (plateforme::examiner(cible)) {
            return;
        }
        std::error_code erreur;
        fs::create_directories(cible.parent_path(), erreur);
        if (erreur || !copier_fichier(chemin, cible)) {
            return;
        }
        // The record is looked up under the source's key, in the registry read before the walk,
        // and noted under the copy's path. A file without a record is still copied, but gets none.
        if (const auto fiche = registre->fichiers.find(registre::cle_de(chemin));
            fiche != registre->fichiers.end()) {
            registre::noter_fiche(appli, cible, fiche->second);
        }
        // Reached only after a complete copy, so skipped files are in neither total.
        ++bilan.fichiers;
        bilan.octets += s.taille;
    });
    registre::appliquer_en_attente(appli);
    // Megabytes are whole and rounded down: 1,999,999 bytes are logged as 1 Mo.
    journal::noter(
        appli, fmt::format("ouvrir : {} fichier(s) ({} Mo) clonés depuis « {} », rien ne "
                           "redescend pour eux",
                           bilan.fichiers, bilan.octets / 1'000'000, chemins::texte_de(source)));
    return bilan;
}

} // namespace velk::ouvrir
