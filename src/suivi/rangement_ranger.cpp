// The tidying pass: where each project folder of a followed folder must stand, and the moves,
// trash gestures and registry clean-up that put it there.

#include "suivi/rangement_passe.hpp"

#include "activites/activite.hpp"
#include "etat/chemins.hpp"
#include "etat/inventaire.hpp"
#include "etat/journal.hpp"
#include "etat/registre.hpp"
#include "etat/registre_retrait.hpp"
#include "etat/texte.hpp"
#include "live/live.hpp"
#include "live/logiciels.hpp"
#include "miroir/noms_ignores.hpp"
#include "noyau/appli.hpp"
#include "plateforme/entree_disque.hpp"
#include "plateforme/identite.hpp"
#include "suivi/dossier_suivi.hpp"
#include "suivi/rangement_arbre.hpp"
#include "suivi/rangement_collecte.hpp"
#include "suivi/rangement_retenue.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <mutex>
#include <set>
#include <system_error>
#include <unordered_map>
#include <unordered_set>

namespace fs = std::filesystem;

namespace velk::rangement {

void oublier_proposition_pour_essai(); // rangement_proposer.cpp

namespace {

// A journal list already written, so that the same one is not written again and again.
struct Memoire {
    std::mutex verrou;
    // The last list written, or nothing when none is remembered, in which case the next list is
    // written whatever it says.
    std::optional<std::string> texte;
};
Memoire& AMBIGUS_NOTES() {
    static Memoire m;
    return m;
}
Memoire& LAISSES_NOTES() {
    static Memoire m;
    return m;
}

// Joins with " ; " so that a list fits on one journal line; an empty list gives an empty text. The
// result also serves as the value compared with the remembered one.
std::string joindre(const std::vector<std::string>& textes) {
    std::string tout;
    for (const auto& t : textes) {
        if (!tout.empty()) {
            tout += " ; ";
        }
        tout += t;
    }
    return tout;
}

// The normalised form of one name: letter case and accents never make two places differ.
std::string normal(std::string_view nom) {
    // Appended rather than `"/" + …`, which g++ 12 at -O3 takes for an overflowing copy.
    std::string forme = "/";
    forme += texte::sans_accents(nom);
    return forme;
}

// The normalised path of `chemin` below `dossier`, or nothing when it does not lie there.
std::optional<std::string> normalise(const fs::path& dossier, const fs::path& chemin) {
    // The components of the followed folder are skipped and the others normalised one by one:
    // below /P, "/P/En cours/Alpha" gives "/en cours/alpha". The followed folder itself gives an
    // empty text, which callers must tell apart from nothing.
    const auto respelt = chemins::relatif(dossier, chemin);
    if (!respelt) {
        return std::nullopt;
    }
    const auto base = chemins::composants(dossier).size();
    const auto composants = chemins::composants(*respelt);
    std::string norm;
    for (std::size_t i = base; i < composants.size(); ++i) {
        norm += normal(chemins::texte_de(fs::path(std::string(composants[i]))));
    }
    return norm;
}

// A folder the walk stopped at. The walk fills in the path and its normalised form;
// ranger_avec_arbre then sets the project from the registry and counts the files.
struct Trouve {
    fs::path chemin;
    std::string norm;
    std::optional<std::string> projet;
    std::uint64_t fichiers = 0;
};

// A folder still to be listed. Depth 0 is the followed folder, whose normalised path is empty, so
// each child only appends its own "/name".
struct EnMarche {
    fs::path chemin;
    std::size_t profondeur = 0;
    std::string norm;
};

// Step by step as the walk meets them: registered folders are found as they are, folders that
// lead to them are walked, then work folders, then folders holding a session are found.
std::vector<Trouve> parcourir(const fs::path& dossier,
                              const std::unordered_set<std::string>& connus,
                              const std::unordered_set<std::string>& passages) {
    std::vector<Trouve> trouves;
    std::vector<EnMarche> pile{{dossier, 0, {}}};
    // A link to a folder counts as a folder, but no folder is entered twice: a link to an
    // ancestor or to "." would walk the tree again and again.
    std::set<plateforme::IdentiteDossier> entres;
    while (!pile.empty()) {
        EnMarche courant = std::move(pile.back());
        pile.pop_back();
        const auto identite = plateforme::identite_dossier(courant.chemin);
        // Checked when a folder is taken from the pile, not when it is put there, so two paths to
        // one folder may both wait but only the first is listed. A folder without an identity is
        // skipped.
        if (!identite || !entres.insert(*identite).second) {
            continue;
        }
        auto listage = inventaire::Listage::ouvrir(courant.chemin);
        if (!listage) {
            continue;
        }
        while (auto entree = listage->suivant()) {
            const std::string nom = chemins::texte_de(fs::path(entree->nom));
            if (miroir::nom_a_ignorer(nom) || !listage->mene_a_un_dossier(*entree)) {
                continue;
            }
            EnMarche suivant{listage->chemin_de(*entree), courant.profondeur + 1,
                             courant.norm + normal(nom)};
            // The first level is entered whatever it holds, before the registry or a session is
            // looked at, so a folder there is never itself a result.
            if (suivant.profondeur == 1) {
                pile.push_back(std::move(suivant));
            } else if (connus.contains(suivant.norm)) {
                trouves.push_back({std::move(suivant.chemin), std::move(suivant.norm), {}, 0});
            } else if (passages.contains(suivant.norm) ||
                       logiciels::est_dossier_de_travail(suivant.chemin)) {
                pile.push_back(std::move(suivant));
            } else if (logiciels::dossier_a_une_session(suivant.chemin)) {
                trouves.push_back({std::move(suivant.chemin), std::move(suivant.norm), {}, 0});
            } else {
                pile.push_back(std::move(suivant));
            }
        }
    }
    return trouves;
}

// Follows links, and answers false when the folder cannot be examined.
bool est_dossier(const fs::path& chemin) {
    std::error_code ec;
    return fs::is_directory(chemin, ec);
}

// The second code arises when a parent in the path has become a plain file: the entry cannot exist
// then either. Other errors prove nothing about absence.
bool absent(const std::error_code& ec) {
    return ec == std::errc::no_such_file_or_directory || ec == std::errc::not_a_directory;
}

// Whether a registered project folder is gone for good: only a path that is not there, or that
// is no folder any more. One that cannot be examined (a refusal, an unmounted disk below) keeps
// its link, and the journal says why.
bool projet_parti(app::Appli& appli, const fs::path& chemin) {
    const auto etat = plateforme::examiner_entree(chemin);
    if (!etat) {
        if (absent(etat.error())) {
            return true;
        }
        journal::noter(appli, fmt::format("rangement : « {} » n'a pas pu être examiné ({}), son "
                                          "lien est gardé",
                                          chemins::texte_de(chemin), etat.error().message()));
        return false;
    }
    if (etat->genre == plateforme::EntreeDisque::Genre::dossier) {
        return false;
    }
    // For a link, the target decides: a link to a folder keeps the registry entry, one to a plain
    // file counts as gone, and a target that cannot be examined keeps it.
    if (etat->genre == plateforme::EntreeDisque::Genre::lien) {
        std::error_code ec;
        const bool dossier = fs::is_directory(chemin, ec);
        if (ec && !absent(ec)) {
            journal::noter(appli, fmt::format("rangement : « {} » n'a pas pu être examiné ({}), "
                                              "son lien est gardé",
                                              chemins::texte_de(chemin), ec.message()));
            return false;
        }
        // A link whose target is not there (a disk not plugged in) is kept too.
        return !dossier && !ec;
    }
    return true;
}

} // namespace

// The count that allows a large pass to go through. ranger_avec_arbre takes it and sets it back to
// zero in one step.
std::atomic<std::uint64_t>& DEPLACEMENTS_ANNONCES() {
    static std::atomic<std::uint64_t> compteur{0};
    return compteur;
}

// Works on the text of the paths alone, without asking the disk, so links are not resolved. For
// /P, "/P/a/../b" is inside, while "/P/../b" and /P itself are not. An empty followed folder
// contains nothing.
bool cible_dans_le_suivi(const fs::path& dossier, const fs::path& cible) {
    const fs::path d = dossier.lexically_normal();
    const fs::path c = cible.lexically_normal();
    const auto de_d = chemins::composants(d);
    const auto de_c = chemins::composants(c);
    return !de_d.empty() && de_c.size() > de_d.size() &&
           std::equal(de_d.begin(), de_d.end(), de_c.begin()) &&
           std::none_of(de_c.begin() + static_cast<std::ptrdiff_t>(de_d.size()), de_c.end(),
                        [](std::string_view x) { return x == ".." || x == "."; });
}

// For messages and journal lines. Components must match exactly, without folding case or accents;
// a path outside the folder is given whole, and the folder itself gives an empty text.
std::string relatif_ou_entier(const fs::path& dossier, const fs::path& chemin) {
    const auto de_d = chemins::composants(dossier);
    const auto de_c = chemins::composants(chemin);
    if (de_c.size() < de_d.size() || !std::equal(de_d.begin(), de_d.end(), de_c.begin())) {
        return chemins::texte_de(chemin);
    }
    std::string reste;
    for (std::size_t i = de_d.size(); i < de_c.size(); ++i) {
        if (!reste.empty()) {
            reste += '/';
        }
        reste += de_c[i];
    }
    return chemins::texte_de(fs::path(reste));
}

// Works in two halves. The first only reads: it matches the folders walked with the registry and
// sorts them into moves, empty folders, ambiguous cases and folders left alone. Then come the
// gates (dry pass, six ambiguous cases, too many moves), and past them the moves, the trash
// gestures and the registry clean-up. With `projet`, only the folders of that project are
// considered for moving, and no folder is trashed.
Bilan ranger_avec_arbre(app::Appli& appli, const ArbreSite& arbre, const fs::path& dossier,
                        const std::optional<std::string>& projet, bool a_blanc) {
    // Must be read before anything moves: it is set against the same list taken after the moves to
    // find the folders they left.
    const auto passages_avant = dossiers_de_passage(appli, dossier);

    // Registered project folders in the followed folder, by normalised path; of two spelt alike,
    // the last one met holds.
    std::unordered_set<std::string> passages_connus;
    std::unordered_map<std::string, std::string> projet_de;
    {
        const auto registre = registre::lire(appli);
        for (const auto& [cle, id] : registre->projets) {
            auto norm = normalise(dossier, fs::path(cle));
            if (!norm || norm->empty()) {
                continue;
            }
            // Adds each folder above the project: "/en cours/a/b" gives "/en cours/a", then "/en
            // cours", and stops at the slash in position 0. It has to come before `norm` is moved
            // into the map.
            for (auto fin = norm->rfind('/'); fin != std::string::npos && fin > 0;
                 fin = norm->rfind('/', fin - 1)) {
                passages_connus.insert(norm->substr(0, fin));
            }
            projet_de.insert_or_assign(std::move(*norm), id);
        }
    }
    std::unordered_set<std::string> connus;
    for (const auto& [norm, id] : projet_de) {
        connus.insert(norm);
    }

    auto trouves = parcourir(dossier, connus, passages_connus);
    std::vector<Trouve> gardes;
    for (auto& t : trouves) {
        if (const auto it = projet_de.find(t.norm); it != projet_de.end()) {
            t.projet = it->second;
        }
        // In a pass for one project, folders of other projects and unregistered ones are dropped
        // here, before the cost of counting their files.
        if (projet && t.projet != projet) {
            continue;
        }
        t.fichiers = compter_fichiers(t.chemin);
        gardes.push_back(std::move(t));
    }

    // Projects that have another project below them. Their folders are containers, so they get no
    // move of their own.
    std::unordered_set<std::string> parents;
    for (const auto& [id, p] : arbre) {
        if (p.parent) {
            parents.insert(*p.parent);
        }
    }

    Bilan bilan;
    std::vector<std::string> laisses;
    std::vector<fs::path> vides;
    std::unordered_map<std::string, fs::path> places; // normalised target -> folder claiming it
    for (const auto& t : gardes) {
        const std::string rel = relatif_ou_entier(dossier, t.chemin);
        // Without a project known to the tree there is no place to compute. A folder with files is
        // only named in the journal, an empty one may go to the trash; with an empty tree, every
        // folder ends here and nothing moves.
        if (!t.projet || arbre.empty() || !arbre.contains(*t.projet)) {
            if (t.fichiers > 0) {
                laisses.push_back(fmt::format("{} ({} fichiers)", rel, t.fichiers));
            } else {
                vides.push_back(t.chemin);
            }
            continue;
        }
        if (parents.contains(*t.projet)) {
            if (t.fichiers == 0) {
                vides.push_back(t.chemin);
            } else {
                bilan.ambigus.push_back(
                    fmt::format("dossier d'un disque avec {} fichiers : {}", t.fichiers, rel));
            }
            continue;
        }
        const auto place = activite::chemin_dossier_site(arbre, *t.projet);
        if (!place || !t.chemin.has_filename()) {
            continue;
        }
        // The path and its normalised form grow together. With the place "En cours", "Alpha", the
        // folder /P/Sortis/Titre gets the target /P/En cours/Alpha/Titre: it changes parent but
        // keeps its own name.
        fs::path cible = dossier;
        std::string norm_cible;
        for (const auto& composant : *place) {
            cible /= composant;
            norm_cible += normal(composant);
        }
        cible /= t.chemin.filename();
        norm_cible += normal(chemins::texte_de(t.chemin.filename()));
        // The service's names must not lead out of the followed folder.
        if (!cible_dans_le_suivi(dossier, cible)) {
            bilan.erreurs.push_back(fmt::format("« {} » hors du dossier suivi : rien ne bouge",
                                                chemins::texte_de(cible)));
            continue;
        }
        // The first folder to claim a target keeps its entry; a later one is only reported. The
        // claimant is then replaced, so three folders A, B, C give two cases, "A et B" and "B et
        // C".
        if (auto [it, nouveau] = places.try_emplace(norm_cible, t.chemin); !nouveau) {
            bilan.ambigus.push_back(fmt::format("homonymes à la même place : {} et {}",
                                                relatif_ou_entier(dossier, it->second), rel));
            it->second = t.chemin;
            continue;
        }
        // Compared in normalised form: a folder whose path differs from its target only by case or
        // accents is in place and is not renamed.
        if (t.norm == norm_cible) {
            ++bilan.en_place;
        } else {
            bilan.plan.emplace_back(t.chemin, std::move(cible));
        }
    }
    // A pass for one project leaves empty folders to the full pass.
    if (projet) {
        vides.clear();
    }

    // Five ambiguous cases let the pass go on, six stop it. The count is journalled at each such
    // pass, the detail only when it differs from the last one written.
    if (bilan.ambigus.size() >= 6) {
        journal::noter(
            appli, fmt::format("rangement : {} cas ambigus, rien ne bouge", bilan.ambigus.size()));
        const std::string tout = joindre(bilan.ambigus);
        auto& notes = AMBIGUS_NOTES();
        std::lock_guard verrou(notes.verrou);
        if (notes.texte != tout) {
            notes.texte = tout;
            journal::noter(appli, fmt::format("rangement : cas ambigus : {}", tout));
        }
    }
    // Here the counts say what would be done, and `plan` stays filled: proposer reads its moves
    // from it. Returning before the exchange below also means that a dry pass does not use up the
    // announced moves.
    if (a_blanc || bilan.ambigus.size() >= 6) {
        bilan.deplaces = bilan.plan.size();
        bilan.jetes = vides.size();
        return bilan;
    }

    // A full pass that got through forgets the list, so the same cases are written again if they
    // stop a later pass.
    if (!projet) {
        std::lock_guard verrou(AMBIGUS_NOTES().verrou);
        AMBIGUS_NOTES().texte.reset();
    }
    {
        auto& notes = LAISSES_NOTES();
        // No folder left alone is remembered as nothing, which writes no line but lets the same
        // list be journalled again when it returns.
        const std::optional<std::string> tout =
            laisses.empty() ? std::nullopt : std::optional<std::string>(joindre(laisses));
        std::lock_guard verrou(notes.verrou);
        if (notes.texte != tout) {
            notes.texte = tout;
            if (tout) {
                journal::noter(
                    appli,
                    fmt::format(
                        "rangement : laissés dans leur dossier (sans projet sur le site) : {}",
                        *tout));
            }
        }
    }

    // Read and reset in one atomic step, so a move announced from now on counts for the next pass
    // instead of being lost.
    const std::uint64_t annonces = DEPLACEMENTS_ANNONCES().exchange(0);
    const auto plan = std::move(bilan.plan);
    bilan.plan.clear();
    // Up to 20 moves pass unconditionally. Beyond that the site must have announced at least as
    // many: 25 moves pass with 25 announced and stop with 24. A pass for one project is exempt.
    if (!projet && plan.size() >= 21 && plan.size() > annonces) {
        std::vector<std::string> lignes;
        for (const auto& [de, vers] : plan) {
            lignes.push_back(fmt::format("{} → {}", relatif_ou_entier(dossier, de),
                                         relatif_ou_entier(dossier, vers)));
        }
        const std::string texte =
            fmt::format("disjoncteur : {} projets à déplacer, {} annoncés par le site ; rien ne "
                        "bouge : {}",
                        plan.size(), annonces, joindre(lignes));
        journal::noter(appli, fmt::format("rangement : {}", texte));
        // A fresh result, so that no move or trash gesture is reported. The reason is added to the
        // ambiguous cases, where the caller can see it.
        Bilan coupe;
        coupe.en_place = bilan.en_place;
        coupe.ambigus = std::move(bilan.ambigus);
        coupe.ambigus.push_back(texte);
        return coupe;
    }

    {
        // Holds the watcher's batches back from the first move until the registry clean-up is
        // over, as it lives to the end of this block.
        const Retenue retenue;
        for (const auto& [de, vers] : plan) {
            // Asked again for each folder just before its move, since a set may have been opened
            // since the walk. The folder is reported as waiting and stays where it is.
            if (live::ouvert_dans(de)) {
                bilan.en_attente_de_live.push_back(chemins::texte_de(de));
                continue;
            }
            if (auto fait = deplacer_et_noter(appli, de, vers); !fait) {
                bilan.erreurs.push_back(std::move(fait.error()));
                continue;
            }
            ++bilan.deplaces;
            journal::noter(appli, fmt::format("rangement : « {} » → « {} »", chemins::texte_de(de),
                                              chemins::texte_de(vers)));
        }
        for (const auto& vide : vides) {
            if (!live::ouvert_dans(vide) && jeter_si_vide(appli, vide)) {
                ++bilan.jetes;
            }
        }
        // While a project waits for Live, the folders around it are left alone; they are tidied by
        // a full pass in which none waits.
        if (bilan.en_attente_de_live.empty() && !projet) {
            // Folders the moves left behind, deepest first.
            auto quittes =
                collecter_chemins(passages_avant, dossiers_de_passage(appli, dossier), dossier);
            // A parent can only be empty once its children are gone, so A/B/C is tried before A/B.
            std::stable_sort(quittes.begin(), quittes.end(), [](const auto& a, const auto& b) {
                return chemins::composants(a).size() > chemins::composants(b).size();
            });
            for (const auto& quitte : quittes) {
                // A listed folder may no longer be there, having been moved or trashed earlier in
                // this pass.
                if (est_dossier(quitte) && jeter_si_vide(appli, quitte)) {
                    ++bilan.jetes;
                }
            }
            if (auto listage = inventaire::Listage::ouvrir(dossier)) {
                while (auto entree = listage->suivant()) {
                    const std::string nom = chemins::texte_de(fs::path(entree->nom));
                    if (miroir::nom_a_ignorer(nom) || !listage->mene_a_un_dossier(*entree)) {
                        continue;
                    }
                    const auto forme = texte::sans_accents(nom);
                    // A project folder the mirror took at the first level is no stray folder.
                    if (forme == "en cours" || forme == "sortis" || connus.contains(normal(nom))) {
                        continue;
                    }
                    const fs::path haut = listage->chemin_de(*entree);
                    // An unexpected first-level folder goes only if it is empty. Otherwise it
                    // stays, and the result reports it as an error with the number of files it
                    // keeps.
                    if (jeter_si_vide(appli, haut)) {
                        ++bilan.jetes;
                    } else {
                        bilan.erreurs.push_back(
                            fmt::format("« {} » garde {} fichiers hors d'un projet : laissé", nom,
                                        compter_fichiers(haut)));
                    }
                }
            }
        }

        registre::appliquer_en_attente(appli);
        // Held from the reading of the registry to the removal, so that no link changes between
        // the decision and the act; the lock itself is handed to retirer_projets.
        std::unique_lock verrou(registre::VERROU(appli));
        std::set<std::string> partis;
        // A followed folder unplugged during the pass leaves every link as it is.
        if (!dossier_suivi_absent(appli, dossier)) {
            const auto registre = registre::lire(appli);
            for (const auto& [cle, id] : registre->projets) {
                const fs::path chemin(cle);
                // The path test comes first, so that projects outside the followed folder are
                // neither examined on disk nor removed.
                if (chemins::commence_par(chemin, dossier) && projet_parti(appli, chemin)) {
                    partis.insert(cle);
                }
            }
        }
        // Removed in one call after the loop, not while the registry is being iterated; with none
        // gone, the registry is not touched.
        if (!partis.empty()) {
            registre::retirer_projets(verrou, appli, partis);
        }
    }

    // Reached only by a pass that was allowed to act: the dry and stopped ones have returned
    // above.
    journal::noter(appli, fmt::format("rangement : {} déplacés, {} en place, {} dossiers vides à "
                                      "la Corbeille, {} en attente de Live, {} ambigus",
                                      bilan.deplaces, bilan.en_place, bilan.jetes,
                                      bilan.en_attente_de_live.size(), bilan.ambigus.size()));
    return bilan;
}

// Loads the tree of the site, then runs the pass on it. A tree that cannot be loaded ends here
// with its error, before the disk is looked at.
boost::asio::awaitable<Resultat<Bilan>> ranger(app::Appli& appli, std::string org, fs::path dossier,
                                               std::optional<std::string> projet, bool a_blanc) {
    auto chargement = charger_arbre_site(appli, std::move(org));
    auto arbre = co_await std::move(chargement);
    if (!arbre) {
        co_return Echec(std::move(arbre.error()));
    }
    // An absent followed folder would look empty: nothing moves, no link goes.
    if (const auto absence = dossier_suivi_absent(appli, dossier)) {
        co_return Echec(fmt::format("dossier suivi « {} » {} : rien ne bouge",
                                    chemins::texte_de(dossier), *absence));
    }
    co_return ranger_avec_arbre(appli, *arbre, dossier, projet, a_blanc);
}

void oublier_memoires_pour_essai() {
    // Each lock is released before the next is taken, and before the proposal's own lock, so no
    // two are held together.
    for (auto* m : {&AMBIGUS_NOTES(), &LAISSES_NOTES()}) {
        std::lock_guard verrou(m->verrou);
        m->texte.reset();
    }
    oublier_proposition_pour_essai();
}

} // namespace velk::rangement
