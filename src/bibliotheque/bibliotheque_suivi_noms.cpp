/*
 * Brings names and places changed on the site to the linked project folders on disk. For each
 * activity, a pass replays the file renames recorded since a saved cursor, then moves the linked
 * folders whose place differs from the site's tree, and last gives a set in each folder its
 * project's title. The order counts: the set part reads the links again after the moves and uses
 * the former folder names they left. The pass's own checks hold back a rename while Live has the
 * path open or an opening touches it, and a held journal event stays ahead of the cursor for a
 * later pass.
 */
#include "bibliotheque/suivi_noms.hpp"

#include "activites/activite.hpp"
#include "bibliotheque/bibliotheque.hpp"
#include "bibliotheque/bibliotheque_place.hpp"
#include "bibliotheque/racine.hpp"
#include "etat/chemins.hpp"
#include "etat/disque.hpp"
#include "etat/inventaire.hpp"
#include "etat/journal.hpp"
#include "etat/noms.hpp"
#include "etat/registre.hpp"
#include "etat/texte.hpp"
#include "live/live.hpp"
#include "miroir/faits.hpp"
#include "miroir/rest.hpp"
#include "noyau/appli.hpp"
#include "ouvrir/montee.hpp"
#include "ouvrir/ouverture.hpp"
#include "ouvrir/ouvrir.hpp"
#include "socle/semaphore.hpp"
#include "suivi/rangement.hpp"
#include "suivi/rangement_arbre.hpp"
#include "suivi/suivi_site.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <map>
#include <system_error>

namespace fs = std::filesystem;

namespace velk::bibliotheque {

namespace {

constexpr std::string_view PAS_SUIVIS = "bibliothèque : noms du site pas suivis ({})";

// Passes run one at a time: the start-up task's and the tree writer's would otherwise move the
// same folders and write the same cursors together.
socle::MutexAsync& verrou_des_passes() {
    // One mutex for the whole process, built at the first call, so every caller waits on the same
    // one.
    static socle::MutexAsync verrou;
    return verrou;
}

std::string texte(const fs::path& chemin) {
    return chemins::texte_de(chemin);
}

// One separator for both sides, so that a path joined with `/=` and one read from a link's text
// can be compared as text.
std::string avec_barres(const fs::path& chemin) {
    std::string t = texte(chemin);
    std::ranges::replace(t, '\\', '/');
    return t;
}

// The entry itself is examined, not its target: a link whose target is gone still occupies its
// name.
bool existe(const fs::path& chemin) {
    std::error_code ec;
    (void)fs::symlink_status(chemin, ec);
    return !ec;
}

// The registry's files and project folders that lie in the activity folder.
struct Index {
    // Both tables go from a site id to a local path: file ids here, project ids in `dossiers`.
    suivi_site::CheminsParId fichiers;
    suivi_site::CheminsParId dossiers;
};

Index indexer(app::Appli& appli, const fs::path& dossier_activite) {
    const auto registre = registre::lire(appli);
    Index index;
    for (const auto& [chemin, fiche] : registre->fichiers) {
        if (chemins::commence_par(fs::path(chemin), dossier_activite)) {
            // When two paths carry the same file id, the last one read from the registry stays.
            index.fichiers[fiche.fichier] = fs::path(chemin);
        }
    }
    // A project linked to several folders keeps one that is not empty, then the first by text.
    std::map<std::string, std::vector<std::string>> candidats;
    for (const auto& [chemin, projet] : registre->projets) {
        if (chemins::commence_par(fs::path(chemin), dossier_activite)) {
            candidats[projet].push_back(chemin);
        }
    }
    for (auto& [projet, liste] : candidats) {
        std::vector<std::pair<bool, std::string>> tries;
        for (auto& c : liste) {
            // `std::move` is only a cast here: the text leaves `c` inside `emplace_back`, after
            // `dossier_vide` has used it.
            tries.emplace_back(ouvrir::dossier_vide(fs::path(c)), std::move(c));
        }
        // False sorts before true, so a folder with content wins over an empty one: (false, "/b")
        // comes before (true, "/a"). Each list has at least one path, since a project enters
        // `candidats` only with its first folder, and `front` is therefore valid.
        std::ranges::sort(tries);
        index.dossiers[projet] = fs::path(tries.front().second);
    }
    return index;
}

// What the parts of one pass share. The function returned by `ouvert` keeps `this`, so the object
// must outlive each use of it; it stays in the frame of `suivre_les_noms` until the pass ends.
struct Passe {
    app::Appli& appli;
    SondeEtatLive sonde;

    bool ouvert_dans(const fs::path& chemin) const {
        // The state is asked for again at each check, because a set may be opened while the pass
        // waits on the network. Without a probe from the caller, Live's own state is read.
        return live::ouvert_dans(sonde ? sonde() : live::etat_live(), chemin);
    }
    rangement::OuvertDans ouvert() const {
        return [this](const fs::path& chemin) { return ouvert_dans(chemin); };
    }
    // Wider than `ouvert_dans`: a path that an opening in progress touches is held too, even if
    // Live does not have it open yet.
    bool retenu(const fs::path& chemin) const {
        return ouvert_dans(chemin) || ouvrir::touche_une_ouverture(appli, chemin);
    }

    boost::asio::awaitable<void> partie_journal(const activite::ActiviteSuivie& activite,
                                                const fs::path& dossier_activite);
    boost::asio::awaitable<void> partie_sets(const fs::path& dossier_activite,
                                             const std::vector<PlaceProjet>& index,
                                             const std::map<std::string, std::string>& anciens);
};

// Replays the renames page by page. The cursor passes an event once it is settled, and settled
// includes events of another kind, those that translate to no move, and moves that were refused
// and noted. Only a held path stops it.
boost::asio::awaitable<void> Passe::partie_journal(const activite::ActiviteSuivie& activite,
                                                   const fs::path& dossier_activite) {
    const auto chemin = chemin_curseur_noms(appli, activite.org);
    if (!chemin) {
        journal::noter(appli,
                       fmt::format(PAS_SUIVIS, appli.dossier_donnees() ? "identifiant invalide"
                                                                       : "données introuvables"));
        co_return;
    }
    const auto lu = suivi_site::lire_curseur(*chemin);
    auto dernier = co_await suivi_site::dernier_evenement(appli, activite.org);
    if (!dernier) {
        journal::noter(appli, fmt::format(PAS_SUIVIS, dernier.error()));
        co_return;
    }
    if (!lu) {
        // The first pass starts at the newest event: older renames are never replayed.
        disque::suivre_ecriture(appli, "bibliothèque", *chemin,
                                suivi_site::ecrire_curseur(*chemin, {*dernier}));
        co_return;
    }
    // Leaves before the index is built, which would go through the whole registry for nothing.
    if (*dernier <= lu->curseur) {
        co_return;
    }
    auto curseur = *lu;
    Index index = indexer(appli, dossier_activite);
    suivi_site::CacheSets sets;
    const suivi_site::ContexteTraduction contexte{
        .fichiers = index.fichiers,
        .dossiers = index.dossiers,
        .chemin_du_dossier = suivi_site::sans_reponse,
        .existe = existe,
        .fichier_a_chemin = suivi_site::sans_reponse,
    };
    // The number of pages bounds one pass; a longer backlog goes on from the saved cursor at the
    // next one.
    for (std::size_t page = 0; page < PAGES_DE_NOMS; ++page) {
        auto evenements =
            co_await suivi_site::lire_evenements(appli, activite.org, curseur.curseur);
        // The cursor was saved after each earlier page, so a failed read here loses none of their
        // progress.
        if (!evenements) {
            journal::noter(appli, fmt::format(PAS_SUIVIS, evenements.error()));
            co_return;
        }
        for (const auto& evenement : *evenements) {
            // Events of no interest move the cursor as well; otherwise a page full of them would
            // be read again at every pass.
            if (evenement.objet != "fichier" || evenement.action != "renomme") {
                curseur.curseur = evenement.id;
                continue;
            }
            const auto traduction = suivi_site::traduire_evenement(evenement, contexte);
            const auto* deplacer = std::get_if<suivi_site::Deplacer>(&traduction);
            if (!deplacer) {
                curseur.curseur = evenement.id;
                continue;
            }
            const fs::path de = deplacer->de;
            const fs::path vers = deplacer->vers;
            // The cursor is a single position, so one held event holds all that follow. With
            // events 41, 42 and 43 and the file of 42 held, 41 is saved and both 42 and 43 wait;
            // going on to 43 would lose the rename of 42.
            if (retenu(de)) {
                // The event comes again at the next pass.
                disque::suivre_ecriture(appli, "bibliothèque", *chemin,
                                        suivi_site::ecrire_curseur(*chemin, curseur));
                co_return;
            }
            // On a yes the file keeps its name, and the cursor still moves past the event.
            if (!co_await suivi_site::un_set_en_a_besoin(appli, de, evenement, index.dossiers,
                                                         sets)) {
                if (auto fait = rangement::deplacer_dossier(appli, de, vers, ouvert()); !fait) {
                    journal::noter(appli, fmt::format("suivi du site : « {} » non renommé ({})",
                                                      texte(de), fait.error()));
                } else {
                    // The registry, the recorded facts and the index change only once the move on
                    // disk has succeeded; after a refusal they still name the old path, where the
                    // file is.
                    registre::deplacer(appli, de, vers);
                    miroir::renommer_faits(appli, de, vers);
                    index.fichiers[evenement.objet_id] = vers;
                    journal::noter(appli, fmt::format("suivi du site : « {} » → « {} »", texte(de),
                                                      texte(vers)));
                }
            }
            curseur.curseur = evenement.id;
        }
        // Not written: the next pass reads these events again.
        disque::suivre_ecriture(appli, "bibliothèque", *chemin,
                                suivi_site::ecrire_curseur(*chemin, curseur));
        // A page that is not full was the last one.
        if (evenements->size() < suivi_site::EVENEMENTS_PAR_LECTURE) {
            break;
        }
    }
}

// The set to give the project's title, by the first rule that applies.
std::optional<std::string> set_a_nommer(const std::vector<std::string>& sets,
                                        const std::string& titre, const std::string& ancien) {
    const std::string cible = titre + ".als";
    const std::string cible_composee = texte::composer(cible);
    // The title is already taken by a set of this exact name, so nothing is left to rename. Both
    // sides are compared in composed form, because the disk may spell an accented letter in
    // another way than the site.
    if (std::ranges::any_of(
            sets, [&](const std::string& s) { return texte::composer(s) == cible_composee; })) {
        return std::nullopt;
    }
    for (const auto& s : sets) {
        if (texte::meme_nom(s, cible)) {
            return s;
        }
    }
    // The extension is dropped before the key is made, so a title or folder name such as "Nuit"
    // and a file "Nuit.als" give the same key.
    const auto cle = [](std::string_view nom) {
        if (nom.ends_with(".als")) {
            nom.remove_suffix(4);
        }
        return texte::cle_nom(nom);
    };
    const std::string cle_titre = cle(titre);
    if (std::ranges::any_of(sets, [&](const std::string& s) { return cle(s) == cle_titre; })) {
        return std::nullopt;
    }
    // The tests above look at every name in the folder, to see whether the title is taken; from
    // here on only names that `est_un_set` accepts can be chosen.
    std::vector<const std::string*> acceptes;
    for (const auto& s : sets) {
        if (est_un_set(s)) {
            acceptes.push_back(&s);
        }
    }
    // Say the title is "Nuit", the former name "Jour" and the accepted sets "Jour.als" and
    // "Essai.als": the former name picks "Jour.als". With no former name, two sets remain and
    // neither is chosen, since a guess could rename the wrong one.
    const std::string cle_ancien = cle(ancien);
    for (const auto* s : acceptes) {
        if (cle(*s) == cle_ancien) {
            return *s;
        }
    }
    if (acceptes.size() == 1) {
        return *acceptes.front();
    }
    return std::nullopt;
}

boost::asio::awaitable<void> Passe::partie_sets(const fs::path& dossier_activite,
                                                const std::vector<PlaceProjet>& index,
                                                const std::map<std::string, std::string>& anciens) {
    // Read again rather than taken from the caller, whose copy dates from before this pass moved
    // and relinked folders.
    const auto liens = lire_liens(appli);
    for (const auto& place : index) {
        const auto lien = liens.find(place.id);
        if (lien == liens.end() ||
            !chemins::commence_par(fs::path(lien->second), dossier_activite)) {
            continue;
        }
        const fs::path dossier(lien->second);
        std::vector<std::string> sets;
        auto listage = inventaire::Listage::ouvrir(dossier);
        while (auto nom = noms_de_sets(listage)) {
            sets.push_back(std::move(*nom));
        }
        const auto ancien = anciens.find(place.id);
        // Stays empty for a folder that did not move in this pass; the choice then rests on the
        // other rules.
        std::string nom_ancien;
        if (ancien != anciens.end()) {
            nom_ancien = ancien->second;
        }
        const auto choisi = set_a_nommer(sets, place.nom, nom_ancien);
        if (!choisi) {
            continue;
        }
        const fs::path de = dossier / *choisi;
        const fs::path vers = dossier / (place.nom + ".als");
        // The whole folder is tested, not just the set, and before the site is asked, so a held
        // folder costs no request.
        if (retenu(dossier) || rangement::place_prise(de, vers)) {
            continue;
        }
        auto contexte = co_await miroir::contexte_rest(appli);
        if (!contexte) {
            continue;
        }
        // Asks for the undeleted files at the project's root that bear the exact new name: for the
        // title "Nuit", `name` must equal "Nuit.als".
        miroir::Paires paires{{"select", "id"}};
        paires.emplace_back("project_id", "eq." + place.id);
        paires.emplace_back("folder_id", "is.null");
        paires.emplace_back("deleted_at", "is.null");
        paires.emplace_back("name", fmt::format("eq.{}.als", place.nom));
        auto lignes =
            co_await miroir::lire_table(*contexte, std::string("files"), std::move(paires));
        // Only an answer with no rows shows that the name is free; a failed read must not be taken
        // for one.
        if (lignes && lignes->empty()) {
            // The new path goes first and the present one last, the reverse of the other moves
            // here.
            co_await ouvrir::renommer_distant(vers, appli, *contexte, de);
        } else {
            journal::noter(appli,
                           fmt::format("bibliothèque : « {}.als » existe déjà sur le site (ou "
                                       "pas de réponse) : « {} » garde son nom",
                                       place.nom, texte(de)));
        }
    }
}

} // namespace

// The names have their own cursor file beside the activity's state file: a state path ending in
// "abc.json" gives "abc.noms.json". An empty result is passed on, and the journal part notes it
// and stops.
std::optional<fs::path> chemin_curseur_noms(app::Appli& appli, std::string_view org) {
    auto chemin = suivi_site::chemin_etat(appli, org);
    if (chemin) {
        chemin->replace_extension("noms.json");
    }
    return chemin;
}

boost::asio::awaitable<void> suivre_les_noms(app::Appli& appli, SondeEtatLive sonde) {
    // Held until the coroutine ends, across each wait on the network, so a second pass starts only
    // when this one is over.
    const auto permis = co_await verrou_des_passes().verrouiller();
    const auto racine_bibliotheque = racine();
    if (!racine_bibliotheque) {
        co_return;
    }
    // The links as the pass found them serve the place part of every activity.
    const auto liens = lire_liens(appli);
    // With no linked folder the pass ends before the site is asked for anything.
    if (liens.empty()) {
        co_return;
    }
    auto activites = co_await activite::lister(appli);
    if (!activites) {
        co_return;
    }
    Passe passe{appli, std::move(sonde)};
    for (const auto& activite : *activites) {
        const fs::path dossier_activite = *racine_bibliotheque / noms::chemin_sur(activite.nom);
        // A failure in the journal part ends that part alone; the folders are still compared with
        // the tree.
        co_await passe.partie_journal(activite, dossier_activite);

        auto arbre = co_await rangement::charger_arbre_site(appli, activite.org);
        if (!arbre) {
            continue;
        }
        const auto index = index_projets(*arbre, activite.genre == "studio");
        struct Candidat {
            std::string projet;
            fs::path lie;
            fs::path place;
        };
        std::vector<Candidat> candidats;
        for (const auto& place : index) {
            const auto lien = liens.find(place.id);
            if (lien == liens.end() ||
                !chemins::commence_par(fs::path(lien->second), dossier_activite)) {
                continue;
            }
            // The expected place is built from the site's tree: folders "Albums" and "2020" with
            // the project "Nuit" give "Albums/2020/Nuit" under the activity's folder.
            fs::path attendu = dossier_activite;
            for (const auto& nom : place.dossiers) {
                attendu /= nom;
            }
            attendu /= place.nom;
            const fs::path lie(lien->second);
            if (cle_chemin(lie) != cle_chemin(attendu) ||
                texte::meme_nom(avec_barres(lie), avec_barres(attendu))) {
                candidats.push_back({place.id, lie, std::move(attendu)});
            }
        }
        // The candidates are all gathered before the first move so that this limit can stop the
        // lot: above it no folder moves, and the `continue` leaves the activity's sets alone too.
        if (candidats.size() > DEPLACEMENTS_MAX) {
            journal::noter(appli,
                           fmt::format("bibliothèque : {} écarts avec le site pour « {} », rien de "
                                       "déplacé",
                                       candidats.size(), activite.nom));
            continue;
        }
        std::map<std::string, std::string> anciens;
        for (const auto& c : candidats) {
            // A refused move skips the relinking below, so the link goes on naming the folder
            // where it still is.
            if (auto fait = rangement::deplacer_et_noter(appli, c.lie, c.place, passe.ouvert());
                !fait) {
                journal::noter(appli, fmt::format("bibliothèque : « {} » reste en place ({})",
                                                  texte(c.lie), fait.error()));
                continue;
            }
            auto& ancien = anciens[c.projet];
            // A link text ending in a separator has no last component; the former name then stays
            // empty.
            if (c.lie.has_filename()) {
                ancien = texte(c.lie.filename());
            }
            // Comes after the move on disk, so that the link does not name a place the folder has
            // not reached.
            relier(appli, c.projet, c.place);
            {
                // The list is shared and has its own lock; the inner block releases it before the
                // journal is written.
                auto& liste = deplacements();
                std::lock_guard verrou(liste.verrou);
                liste.paires.emplace_back(c.projet, c.place);
            }
            journal::noter(appli, fmt::format("bibliothèque : « {} » suit le site : « {} »",
                                              texte(c.lie), texte(c.place)));
        }
        // Receives the activity's whole index, so the sets of linked projects that did not move
        // are looked at too.
        co_await passe.partie_sets(dossier_activite, index, anciens);
    }
}

} // namespace velk::bibliotheque
