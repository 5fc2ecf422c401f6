/*
 * Finds a music program's templates, picks one by name, and copies files or folder trees into
 * place. The choice relies on the sorted listing, so the same folders give the same first template
 * each time. Copying and folder making stop at the first system error and hand it back without
 * undoing what was done.
 */
#include "ouvrir/ouvrir_modeles.hpp"

#include "envois/depot_sessions.hpp"
#include "etat/chemins.hpp"
#include "etat/inventaire.hpp"
#include "etat/texte.hpp"
#include "live/logiciels.hpp"
#include "socle/systeme.hpp"

#include <algorithm>
#include <string>
#include <utility>

namespace velk::ouvrir {

namespace {

namespace fs = std::filesystem;

using Resultat = std::expected<void, std::error_code>;
// (device, inode) of the folders from the copy's source down to the one being copied.
using Chemin = std::vector<std::pair<std::uint64_t, std::uint64_t>>;

// Calls itself for each entry of a folder, with `chemin` holding the folders currently open above
// it.
Resultat copier(const fs::path& source, const fs::path& cible, Chemin& chemin) {
    const auto etat = plateforme::examiner(source);
    // A source that cannot be examined also goes to copy_file, whose own error is then the one
    // reported.
    if (!etat || !etat->dossier()) {
        std::error_code ec;
        fs::copy_file(source, cible, fs::copy_options::overwrite_existing, ec);
        if (ec) {
            return std::unexpected(ec);
        }
        return {};
    }
    const std::pair identite{etat->volume, etat->noeud};
    // Links are followed, so a link to a folder above would lead down without end.
    if (std::find(chemin.begin(), chemin.end(), identite) != chemin.end()) {
        return {};
    }
    std::error_code ec;
    fs::create_directories(cible, ec);
    if (ec) {
        return std::unexpected(ec);
    }
    auto flux = plateforme::LectureDossier::ouvrir(source);
    if (!flux) {
        return std::unexpected(flux.error());
    }
    chemin.push_back(identite);
    while (const auto entree = flux->suivante()) {
        const std::string_view nom = entree->nom;
        // Leaving here skips the pop below, which does no harm: each caller up the recursion
        // returns at once too, and `chemin` is dropped with the copy.
        if (auto r = copier(source / nom, cible / nom, chemin); !r) {
            return r;
        }
    }
    // Taken off once done, so `chemin` holds ancestors only: two sibling links to the same folder
    // are both copied in full.
    chemin.pop_back();
    return {};
}

} // namespace

std::vector<fs::path> modeles_du_logiciel(const logiciels::Logiciel& logiciel,
                                          const fs::path& base) {
    std::vector<fs::path> modeles;
    for (const std::string_view dossier : logiciel.modeles) {
        auto listage = inventaire::Listage::ouvrir(base / dossier);
        // A template folder that cannot be opened is passed over, and the remaining ones still
        // count.
        if (!listage) {
            continue;
        }
        while (auto modele = depot::parcourir_sessions(*listage, logiciel)) {
            modeles.push_back(std::move(*modele));
        }
    }
    // Sorted across all the template folders together, not folder by folder.
    std::sort(modeles.begin(), modeles.end(),
              [](const fs::path& a, const fs::path& b) { return chemins::comparer(a, b) < 0; });
    return modeles;
}

std::optional<fs::path> modele_choisi(const logiciels::Logiciel& logiciel, const fs::path& base,
                                      std::string_view nom) {
    const std::string_view voulu = texte::rogner(nom);
    auto modeles = modeles_du_logiciel(logiciel, base);
    for (auto& modele : modeles) {
        // When two folders hold templates of the same name, the first in sorted order wins.
        if (voulu.empty() || chemins::texte_de(modele.filename()) == voulu) {
            return std::move(modele);
        }
    }
    return std::nullopt;
}

Resultat copier_arbre(const fs::path& source, const fs::path& cible) {
    Chemin chemin;
    return copier(source, cible, chemin);
}

Resultat creer_dossiers_du_logiciel(std::span<const std::string_view> noms,
                                    const fs::path& dossier) {
    for (const std::string_view nom : noms) {
        std::error_code ec;
        fs::create_directories(dossier / nom, ec);
        // create_directories sets no error for a folder that already exists, so running this again
        // on the same project succeeds.
        if (ec) {
            return std::unexpected(ec);
        }
    }
    return {};
}

} // namespace velk::ouvrir
