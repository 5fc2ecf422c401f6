/*
 * Finds the files that belong to a studio project and tells which of them are already uploaded.
 * dossiers_du_projet turns a session folder into pairs of base and root, which fichiers_du_projet
 * walks to list the files and tout_deja_monte walks to answer a single yes or no. Uploaded means
 * that size and modification time both match either the mirror's facts or the registry, which
 * rafraichir_connus keeps in memory for a while. Both walks leave links unfollowed.
 */
#include "studio/fichiers_projet.hpp"

#include <algorithm>
#include <system_error>

#include <fmt/format.h>

#include "etat/chemins.hpp"
#include "etat/erreurs.hpp"
#include "etat/inventaire.hpp"
#include "etat/temps.hpp"
#include "etat/texte.hpp"
#include "live/logiciels.hpp"
#include "miroir/aides.hpp"
#include "miroir/noms_ignores.hpp"
#include "studio/studio.hpp"

namespace velk::studio {

namespace fs = std::filesystem;

namespace {

// A strict order, as std::sort requires: two paths that compare equal are not before one another.
bool avant(const fs::path& a, const fs::path& b) {
    return chemins::comparer(a, b) < 0;
}

// Depth-first, each folder's entries in the system's order, the folder before its content.
void parcourir(const fs::path& base, const fs::path& dossier, std::size_t profondeur,
               FichiersDuProjet& sortie) {
    // A folder that cannot be opened costs only its own content: the error is recorded and the
    // walk goes on with its siblings.
    auto listage = inventaire::Listage::ouvrir(dossier);
    if (!listage) {
        sortie.erreurs.push_back(
            fmt::format("dossier illisible : « {} »", chemins::texte_de(dossier)));
        return;
    }
    while (auto entree = listage->suivant()) {
        auto chemin = listage->chemin_de(*entree);
        switch (entree->genre) {
        case inventaire::Genre::fichier:
            // Depth counts from the root walked: 1 for a file directly in it, 2 for one in a
            // subfolder. A root that is itself a file gets 0 in fichiers_du_projet.
            sortie.fichiers.push_back({base, std::move(chemin), profondeur + 1});
            break;
        case inventaire::Genre::dossier:
            parcourir(base, chemin, profondeur + 1, sortie);
            break;
        case inventaire::Genre::lien:
        case inventaire::Genre::autre:
            break; // links are never followed; pipes and devices are no project files
        }
    }
}

// One matching source is enough: a fact with another size or time does not settle the question,
// the registry is still asked.
bool tenu(const std::string& texte, std::uint64_t taille, std::uint64_t modifie,
          const registre::Registre& registre, const IndexFaits& faits) {
    if (const auto fait = faits.find(texte);
        fait != faits.end() && fait->second == std::pair{taille, modifie}) {
        return true;
    }
    const auto fiche = registre.fichiers.find(texte);
    return fiche != registre.fichiers.end() && fiche->second.taille == taille &&
           fiche->second.modifie == modifie;
}

// `texte` is `registre::cle_de(dossier)`; it is used as the buffer of the entries' keys and comes
// back unchanged. The key of an entry is the folder's, a separator and the entry's name, its
// bytes as they are: a name that is not UTF-8 is never looked up by a lossy text that another
// name shares.
bool tout_tenu_sous(const fs::path& dossier, std::string& texte, const registre::Registre& registre,
                    const IndexFaits& faits) {
    auto listage = inventaire::Listage::ouvrir(dossier);
    if (!listage) {
        return false;
    }
    const std::size_t longueur = texte.size();
    // A folder key that already ends in '/', such as "/", gets no second one, or the entries' keys
    // would match nothing.
    const bool separer = texte.empty() || texte.back() != '/';
    bool tout = true;
    // Stops at the first entry that is not held, since one is enough for a no.
    while (tout) {
        const auto entree = listage->suivant();
        if (!entree) {
            break;
        }
        if (entree->genre != inventaire::Genre::fichier &&
            entree->genre != inventaire::Genre::dossier) {
            continue; // links are never followed; pipes and devices are no project files
        }
        const bool fichier = entree->genre == inventaire::Genre::fichier;
        std::optional<inventaire::Listage::Taille> taille;
        if (fichier) {
            // The ignore rule is applied to file names only; a folder is entered whatever its
            // name.
            if (miroir::nom_a_ignorer(entree->nom)) {
                continue;
            }
            // Empty files and files whose size cannot be read do not turn the answer into a no;
            // examiner_fichier leaves them out too.
            taille = listage->taille_de(*entree);
            if (!taille || taille->octets == 0) {
                continue;
            }
        }
        if (separer) {
            texte += '/';
        }
        texte += entree->nom;
        if (fichier) {
            tout = tenu(texte, taille->octets, taille->modifie, registre, faits);
        } else {
            // The nested call extends the same buffer and gives it back as it got it: "/a" becomes
            // "/a/b" for the call, and the resize below cuts it to "/a" again.
            tout = tout_tenu_sous(listage->chemin_de(*entree), texte, registre, faits);
        }
        // Done even when `tout` has just become false, so that the caller's key comes back intact
        // on that way out as well.
        texte.resize(longueur);
    }
    return tout;
}

} // namespace

// Answers without building the list of files, and says no as soon as a root's status or a folder
// cannot be read: yes means that what had to be looked at was seen and matched.
bool tout_deja_monte(const std::vector<PaireRacine>& paires, const registre::Registre& registre,
                     const IndexFaits& faits) {
    for (const auto& paire : paires) {
        std::error_code ec;
        // The link itself is examined, not its target, so a root that is a link is neither file
        // nor folder here and does not affect the answer.
        const auto etat = fs::symlink_status(paire.racine, ec);
        if (ec) {
            return false;
        }
        if (fs::is_regular_file(etat)) {
            const auto candidat = examiner_fichier(paire.racine, registre, faits);
            // No candidate means an ignored, empty or unreadable file, which does not count as
            // missing.
            if (candidat && !candidat->deja_monte) {
                return false;
            }
        } else if (fs::is_directory(etat)) {
            std::string texte = registre::cle_de(paire.racine);
            if (!tout_tenu_sous(paire.racine, texte, registre, faits)) {
                return false;
            }
        }
    }
    return true;
}

// The session folder comes first, as its own base. Entries of the parent are added only when the
// parent's session subfolder is this very session; otherwise, or when the parent cannot be listed,
// the session stands alone.
std::vector<PaireRacine> dossiers_du_projet(const fs::path& session) {
    std::vector<PaireRacine> paires{{session, session}};
    const auto parties = chemins::composants(session);
    if (parties.size() < 2) {
        return paires; // no parent folder
    }
    const fs::path parent = session.parent_path();
    const auto principal = sous_dossier_de_session(parent);
    if (!principal || !chemins::meme_chemin(*principal, session)) {
        return paires;
    }
    auto listage = inventaire::Listage::ouvrir(parent);
    if (!listage) {
        return paires;
    }
    std::vector<fs::path> entrees;
    while (auto entree = parcourir_sessions(*listage, session)) {
        entrees.push_back(std::move(*entree));
    }
    // The listing comes in the system's order; sorting makes the result the same from one run to
    // the next.
    std::sort(entrees.begin(), entrees.end(), avant);
    for (auto& entree : entrees) {
        // The base is the parent and not the entry, so that levels are counted from the project's
        // folder.
        paires.push_back({parent, std::move(entree)});
    }
    return paires;
}

// A root whose status cannot be read adds an error and the others are still walked, so the result
// may hold files and errors together.
FichiersDuProjet fichiers_du_projet(const std::vector<PaireRacine>& paires) {
    FichiersDuProjet sortie;
    for (const auto& [base, racine] : paires) {
        std::error_code ec;
        const auto etat = fs::symlink_status(racine, ec);
        if (ec) {
            sortie.erreurs.push_back(fmt::format("« {} » illisible : {}", chemins::texte_de(racine),
                                                 erreurs::cause(ec)));
            continue;
        }
        if (fs::is_regular_file(etat)) {
            sortie.fichiers.push_back({base, racine, 0});
        } else if (fs::is_directory(etat)) {
            parcourir(base, racine, 0, sortie);
        }
    }
    // Session files lying in subfolders go last. The sort must be stable: within both groups the
    // files keep the order of the walk.
    std::stable_sort(sortie.fichiers.begin(), sortie.fichiers.end(),
                     [](const FichierTrouve& a, const FichierTrouve& b) {
                         return !session_en_sous_dossier(a) && session_en_sous_dossier(b);
                     });
    return sortie;
}

bool session_en_sous_dossier(const FichierTrouve& fichier) {
    std::size_t niveaux = fichier.profondeur;
    if (chemins::commence_par(fichier.chemin, fichier.base)) {
        // Levels are counted from the base, which may lie above the root walked: with base "/p"
        // and root "/p/x", a file "/p/x/f" is 2 levels down although its recorded depth is 1. That
        // depth serves only when the path does not start with the base.
        niveaux =
            chemins::composants(fichier.chemin).size() - chemins::composants(fichier.base).size();
    }
    return niveaux >= 2 && logiciels::est_extension_de_session(fichier.chemin);
}

// Nothing for a file that is not to be uploaded: ignored name, unreadable date or size zero.
// Otherwise its size, its time and whether that same state is already uploaded, by the same two
// sources as `tenu`.
std::optional<FichierCandidat> examiner_fichier(const fs::path& chemin,
                                                const registre::Registre& registre,
                                                const IndexFaits& faits) {
    const auto parties = chemins::composants(chemin);
    const std::string_view nom =
        parties.empty() ? std::string_view(chemin.native()) : parties.back();
    if (miroir::nom_a_ignorer(nom)) {
        return std::nullopt;
    }
    const auto date = chemins::date_modification(chemin);
    if (!date || date->taille == 0) {
        return std::nullopt;
    }
    FichierCandidat candidat;
    candidat.taille = date->taille;
    // The 64-bit time is handed over as its low and high halves; the comparisons below need the
    // converted value, in Unix seconds.
    candidat.modifie = temps::secondes_unix(static_cast<std::uint32_t>(date->modifie),
                                            static_cast<std::uint32_t>(date->modifie >> 32));
    // The mirror journal's paths and the registry's keys are both `cle_de`'s.
    if (const auto fait = faits.find(registre::cle_de(chemin));
        fait != faits.end() && fait->second == std::pair{candidat.taille, candidat.modifie}) {
        candidat.deja_monte = true;
    } else if (const auto fiche = registre.fichiers.find(registre::cle_de(chemin));
               fiche != registre.fichiers.end()) {
        candidat.deja_monte =
            fiche->second.taille == candidat.taille && fiche->second.modifie == candidat.modifie;
    }
    return candidat;
}

// Reloads the registry and the facts together when nothing is loaded yet, when the pair (a, b) has
// changed or when the copy is older than DUREE_CONNUS; an age of exactly that duration is still
// accepted.
void rafraichir_connus(Connus& connus, app::Appli& appli, std::uint64_t a, std::uint64_t b) {
    const auto maintenant = socle::horloge::maintenant();
    if (connus.quand && connus.cle == std::pair{a, b} &&
        maintenant - *connus.quand <= DUREE_CONNUS) {
        return;
    }
    // Uses the time taken before the reads, so that the time they last counts in the copy's age.
    connus.quand = maintenant;
    connus.cle = {a, b};
    connus.registre = registre::lire(appli);
    connus.faits = miroir::index_faits(appli);
}

} // namespace velk::studio
