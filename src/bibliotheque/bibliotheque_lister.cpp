// The files of a folder that an upload still has to look at, and the file manager's own files.

#include "bibliotheque/bibliotheque.hpp"
#include "envois/depot_noms.hpp"
#include "etat/chemins.hpp"
#include "miroir/noms_ignores.hpp"
#include "ouvrir/descente.hpp"
#include "plateforme/entree_disque.hpp"

namespace velk::bibliotheque {

namespace fs = std::filesystem;

// Exact, case-sensitive comparison; the first name really ends with a carriage return, so a plain
// "Icon" does not match.
bool fichier_systeme(std::string_view nom) {
    return nom == "Icon\r" || nom == ".DS_Store";
}

namespace {

// State of one walk. `dossier` and `entree` call each other down the tree and fill `sortie`. The
// references belong to the caller, so a Parcours must not outlive the call that built it.
struct Parcours {
    const fs::path& racine;
    const DejaConnu& connu;
    const std::vector<descente::FichierDistant>& fiches;
    std::vector<fs::path>* illisibles;
    std::vector<std::pair<fs::path, std::uint64_t>> sortie;

    // Paths are given relative to the root, the root itself as "."; a null list means the caller
    // does not want them.
    void illisible(const fs::path& chemin) {
        if (illisibles != nullptr) {
            illisibles->push_back(chemin.lexically_relative(racine));
        }
    }

    // One folder: an entry that cannot be read is set aside and the walk goes on with the next,
    // so that a folder vanishing meanwhile hides nothing else.
    void dossier(const fs::path& dossier) {
        std::error_code erreur;
        fs::directory_iterator it(dossier, erreur);
        if (erreur) {
            illisible(dossier);
            return;
        }
        for (const fs::directory_iterator fin; it != fin;) {
            entree(it->path());
            // The error-code form replaces `++`, which would throw. After an error the iterator
            // cannot go on: the folder is noted as unreadable, and the entries already seen are
            // kept.
            it.increment(erreur);
            if (erreur) {
                illisible(dossier);
                return;
            }
        }
    }

    void entree(const fs::path& chemin) {
        const auto nom = chemin.filename().string();
        // Tested before the disk is asked, so an ignored folder is never entered and never
        // reported as unreadable.
        if (nom.starts_with('.') || miroir::nom_a_ignorer(nom)) {
            return;
        }
        const auto etat = plateforme::examiner_entree(chemin);
        if (!etat) {
            illisible(chemin);
            return;
        }
        if (etat->genre == plateforme::EntreeDisque::Genre::dossier) {
            dossier(chemin);
            return;
        }
        // Anything that is neither folder nor regular file is dropped without being noted as
        // unreadable.
        if (etat->genre != plateforme::EntreeDisque::Genre::fichier) {
            return;
        }
        const std::uint64_t taille = etat->taille;
        auto relatif = chemin.lexically_relative(racine);
        // `connu` may be empty, and calling it then would throw, hence the first test.
        if (connu && connu(relatif, taille)) {
            return;
        }
        const auto* fiche = depot::trouver_fiche(fiches, std::nullopt, relatif.generic_string());
        // Size alone decides, the content is not read: with 1,000 bytes on the service, a local
        // file of 1,000 is left out and one of 1,001 is listed.
        if (fiche != nullptr && fiche->taille == taille) {
            return;
        }
        sortie.emplace_back(std::move(relatif), taille);
    }
};

} // namespace

std::vector<std::pair<fs::path, std::uint64_t>>
lister_sons(const fs::path& racine, const DejaConnu& connu,
            const std::vector<descente::FichierDistant>& fiches,
            std::vector<fs::path>* illisibles) {
    Parcours parcours{racine, connu, fiches, illisibles, {}};
    parcours.dossier(racine);
    // A member is not moved out by a plain return; without `std::move` the whole list would be
    // copied.
    return std::move(parcours.sortie);
}

} // namespace velk::bibliotheque
