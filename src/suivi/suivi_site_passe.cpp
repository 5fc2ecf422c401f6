// The follower of the site's journal: for each followed activity, what the site renamed, moved,
// trashed or created is done again in its followed folder, once per event, behind a cursor.

#include "suivi/suivi_site.hpp"

#include <algorithm>
#include <chrono>
#include <mutex>
#include <set>
#include <system_error>
#include <tuple>

#include <fmt/format.h>

#include "activites/activite.hpp"
#include "etat/chemins.hpp"
#include "etat/dossier_vide.hpp"
#include "etat/journal.hpp"
#include "etat/json.hpp"
#include "etat/noms.hpp"
#include "etat/registre.hpp"
#include "live/live.hpp"
#include "miroir/aides.hpp"
#include "miroir/etat_miroir.hpp"
#include "miroir/faits.hpp"
#include "miroir/rest.hpp"
#include "noyau/appli.hpp"
#include "ouvrir/descente_passe.hpp"
#include "ouvrir/ouverture.hpp"
#include "plateforme/coquille.hpp"
#include "service/dossier.hpp"
#include "socle/horloge_asio.hpp"
#include "suivi/adoption.hpp"
#include "suivi/dossier_suivi.hpp"
#include "suivi/rangement.hpp"
#include "suivi/rangement_passe.hpp"
#include "suivi/suivi_mac.hpp"

namespace velk::suivi_site {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

constexpr std::string_view ATTENTE = "Le suivi du site";
// Longest chain of parent links that chemin_du_dossier climbs: a folder 64 levels deep still gets
// its path, a 65th level gives none. A site tree whose parents form a loop therefore ends here too
// instead of turning for ever.
constexpr std::size_t NIVEAUX_MAX = 64;

// The link itself is examined, not its target, so a symbolic link to a folder answers false; so
// does a path whose status cannot be read.
bool est_un_dossier(const fs::path& chemin) {
    std::error_code ec;
    return fs::is_directory(fs::symlink_status(chemin, ec));
}

// File identifier to its path; of two paths of one file, one inside the followed folder, then
// the smaller in byte order.
CheminsParId fichiers_du_registre(const registre::Registre& registre, const fs::path& racine) {
    CheminsParId fichiers;
    const auto dedans = [&racine](const fs::path& chemin) {
        return rangement::cible_dans_le_suivi(racine, chemin);
    };
    for (const auto& [cle, fiche] : registre.fichiers) {
        // A record without a file identifier cannot be matched with an event, which names its file
        // by identifier.
        if (fiche.fichier.empty()) {
            continue;
        }
        const fs::path chemin(cle);
        auto [place, nouveau] = fichiers.try_emplace(fiche.fichier, chemin);
        if (nouveau) {
            continue;
        }
        const bool ici = dedans(chemin);
        const bool la = dedans(place->second);
        // The path inside the followed folder wins over one outside; when both are on the same
        // side, the smaller key wins. The choice therefore does not depend on the order in which
        // the registry is walked.
        if ((ici && !la) || (ici == la && cle < place->second.string())) {
            place->second = chemin;
        }
    }
    return fichiers;
}

// The followed folders already said to be away, so that the journal says it once per absence.
struct AbsencesDites {
    // Guards `racines`, which is shared by the passes of the whole application.
    std::mutex verrou;
    // One entry per activity and folder, written as the activity, a line feed, then the folder's
    // path.
    std::set<std::string> racines;
};

// Is the followed folder there to be acted on? When it is not, the journal says so once, and
// nothing of the site's events may be applied: they wait for it at the cursor.
bool dossier_suivi_la(app::Appli& appli, const std::string& org, const fs::path& racine) {
    const auto absence = rangement::dossier_suivi_absent(appli, racine);
    auto& dites = appli.etat<AbsencesDites>();
    const auto cle = org + '\n' + chemins::texte_de(racine);
    std::lock_guard verrou(dites.verrou);
    if (!absence) {
        // Forgetting the absence on return is what lets the next one be journalled again.
        dites.racines.erase(cle);
        return true;
    }
    // The insertion succeeds only for the first pass that meets this absence; later passes find
    // the entry and stay silent.
    if (dites.racines.insert(cle).second) {
        journal::noter(appli, fmt::format("suivi du site : dossier suivi « {} » {} ; les "
                                          "changements du site attendent son retour",
                                          chemins::texte_de(racine), *absence));
    }
    return false;
}

// Creates `chemin` and its missing folders below the followed folder, never the followed
// folder itself nor anything above it.
bool creer_dans_le_suivi(const fs::path& racine, const fs::path& chemin) {
    std::error_code ec;
    // The followed folder must already exist: it is not rebuilt here when its disk is away. The
    // target must also lie strictly below it.
    if (!fs::is_directory(racine, ec) || !rangement::cible_dans_le_suivi(racine, chemin)) {
        return false;
    }
    // The walk starts after the followed folder's own components. With `/S` followed and
    // `/S/P/Drums` wanted, the loop creates `/S/P`, then `/S/P/Drums`.
    const auto base = chemins::composants(racine).size();
    const auto parties = chemins::composants(chemin);
    fs::path courant = racine;
    for (std::size_t i = base; i < parties.size(); ++i) {
        courant /= fs::path(std::string(parties[i]));
        // A level that is already a folder is not an error for create_directory, so only real
        // failures stop the walk. Levels created before a failure stay on the disk.
        fs::create_directory(courant, ec);
        if (ec) {
            return false;
        }
    }
    // Checked once more without following links: a link to a folder at the final place does not
    // count as the folder wanted.
    return est_un_dossier(chemin);
}

// Project to its folder inside `racine`: of several, one that holds something, then the smaller
// path in byte order.
CheminsParId dossiers_du_registre(const registre::Registre& registre, const fs::path& racine) {
    // The order of the fields is the order of preference: false sorts before true, so folders that
    // hold something come first, then the path decides.
    std::vector<std::tuple<bool, std::string, std::string>> candidats;
    for (const auto& [cle, projet] : registre.projets) {
        if (chemins::commence_par(fs::path(cle), racine)) {
            candidats.emplace_back(ouvrir::dossier_vide(fs::path(cle)), cle, projet);
        }
    }
    std::sort(candidats.begin(), candidats.end());
    CheminsParId dossiers;
    for (const auto& [vide, cle, projet] : candidats) {
        // try_emplace keeps the first candidate of each project. If `/S/A` is empty and `/S/B` is
        // not, the sorted list starts with `/S/B`, and `/S/A` is ignored for the same project.
        dossiers.try_emplace(projet, fs::path(cle));
    }
    return dossiers;
}

// After a move: the values at or under `de` now lie under `vers`.
void rerooter(CheminsParId& carte, const fs::path& de, const fs::path& vers) {
    for (auto& [id, chemin] : carte) {
        if (auto nouveau = registre::changer_prefixe(de, vers, chemin.string())) {
            chemin = fs::path(*nouveau);
        }
    }
}

// The site folders of one project, or the read's failure.
asio::awaitable<Resultat<ArbreDossiers>> lire_arbre(app::Appli& appli, dossier::AccesBase acces,
                                                    std::string projet) {
    // A project identifier that cannot be made into a filter ends the read before any request is
    // sent.
    auto filtre = miroir::filtre_egal(projet);
    if (!filtre) {
        co_return Echec(std::move(filtre.error()));
    }
    miroir::Paires paires{{"select", "id,parent_id,name"}, {"project_id", std::move(*filtre)}};
    auto lecture =
        dossier::lire_toutes_les_pages(appli, std::move(acces), "file_folders", std::move(paires));
    // Every page is needed: a folder left out would make the path of all its subfolders unknown.
    auto lignes = co_await std::move(lecture);
    if (!lignes) {
        co_return Echec(std::move(lignes.error()));
    }
    ArbreDossiers arbre;
    for (const auto& ligne : *lignes) {
        auto id = json::texte(ligne, "id");
        auto nom = json::texte(ligne, "name");
        // A row without identifier or name is dropped, and chemin_du_dossier then gives no path
        // for the folders below it. A missing parent_id is kept as an empty value, which marks a
        // folder at the top of its project.
        if (id && nom) {
            arbre[std::move(*id)] = DossierDuSite{json::texte(ligne, "parent_id"), std::move(*nom)};
        }
    }
    co_return arbre;
}

// The first path of the operation that does not lie strictly inside the followed folder.
std::optional<fs::path> hors_du_suivi(const Traduction& t, const fs::path& racine) {
    const auto dehors = [&racine](const fs::path& p) {
        return !rangement::cible_dans_le_suivi(racine, p);
    };
    // A move is tested at both ends, the source first, so the path returned is the one to name in
    // the journal. Operations that carry no path have nothing to test and give nothing.
    if (const auto* d = std::get_if<Deplacer>(&t)) {
        if (dehors(d->de)) {
            return d->de;
        }
        if (dehors(d->vers)) {
            return d->vers;
        }
    } else if (const auto* c = std::get_if<Corbeille>(&t); c && dehors(c->chemin)) {
        return c->chemin;
    } else if (const auto* n = std::get_if<CreerDossier>(&t); n && dehors(n->chemin)) {
        return n->chemin;
    }
    return std::nullopt;
}

} // namespace

// True as soon as one event of the batch concerns a project, a moved file or a deleted folder.
// passe_activite then runs the adoption before it translates anything.
bool appelle_adoption(const std::vector<EvenementProjet>& evenements) {
    return std::any_of(evenements.begin(), evenements.end(), [](const EvenementProjet& e) {
        return e.objet == "projet" || (e.objet == "fichier" && e.action == "deplace") ||
               (e.objet == "dossier" && e.action == "supprime");
    });
}

// Path of a site folder relative to its project's folder. An empty path means the top of the
// project; no value means the place is not known, and callers must keep the two apart.
std::optional<fs::path> chemin_du_dossier(const ArbresDossiers& arbres, const std::string& projet,
                                          const std::optional<std::string>& dossier) {
    const auto arbre = arbres.find(projet);
    // A tree that was not read and a tree without folders are both treated as unknown, even when
    // no folder is asked for.
    if (arbre == arbres.end() || arbre->second.empty()) {
        return std::nullopt;
    }
    if (!dossier) {
        return fs::path();
    }
    std::vector<std::string> noms;
    std::optional<std::string> courant = dossier;
    // The climb goes from the folder to its topmost parent, so the names arrive innermost first.
    // For Kick inside Drums, `noms` is Kick, Drums, and the reversed walk below builds
    // `Drums/Kick`.
    while (courant) {
        if (noms.size() == NIVEAUX_MAX) {
            return std::nullopt;
        }
        const auto trouve = arbre->second.find(*courant);
        // One missing ancestor makes the whole path unknown; a shortened path would point at
        // another place in the project.
        if (trouve == arbre->second.end()) {
            return std::nullopt;
        }
        // Each name is converted on its own, before it is joined. The translation converts former
        // names with the same function, so old and new paths can be compared.
        noms.push_back(noms::chemin_sur(trouve->second.nom));
        courant = trouve->second.parent;
    }
    fs::path chemin;
    for (auto nom = noms.rbegin(); nom != noms.rend(); ++nom) {
        chemin /= fs::path(*nom);
    }
    return chemin;
}

// A symbolic link counts as present even when its target is gone, because the link is not
// followed. A path whose status cannot be read counts as absent.
bool existe(const fs::path& chemin) {
    std::error_code ec;
    return fs::symlink_status(chemin, ec).type() != fs::file_type::not_found && !ec;
}

// The file identifier that the links record for this path, if any. The translation uses it to
// notice that the path now belongs to another file than the one in the event.
std::optional<std::string> fichier_a_chemin(const Liens& liens, const fs::path& racine,
                                            const fs::path& chemin) {
    if (liens.empty()) {
        return std::nullopt;
    }
    // The links are keyed by registre::cle_de, so the path has to go through it as well or the
    // search would miss. When `relatif` gives nothing, the path is used as received.
    const auto respelt = chemins::relatif(racine, chemin).value_or(chemin);
    const auto trouve = liens.find(registre::cle_de(respelt));
    // An empty value and the word `vide` are entries that name no file, so they answer like a
    // missing one.
    if (trouve == liens.end() || trouve->second.empty() || trouve->second == "vide") {
        return std::nullopt;
    }
    return trouve->second;
}

// One pass for one activity; returns the number of changes made. The events are translated and
// applied in journal order, and the cursor is stored after the loop. Any return between the
// reading of the cursor and the loop leaves it where it was, so the same events are read again by
// the next pass.
asio::awaitable<Resultat<std::uint64_t>> passe_activite(app::Appli& appli, std::string org,
                                                        fs::path racine) {
    const auto chemin_curseur = chemin_etat(appli, org);
    if (!chemin_curseur) {
        co_return Echec("données introuvables");
    }
    const auto curseur = lire_curseur(*chemin_curseur);
    auto lecture_dernier = dernier_evenement(appli, org);
    auto dernier = co_await std::move(lecture_dernier);
    if (!dernier) {
        co_return Echec(std::move(dernier.error()));
    }
    if (!curseur) {
        // The history is skipped: only what happens from now on is replayed.
        (void)ecrire_curseur(*chemin_curseur, Curseur{*dernier});
        journal::noter(appli, fmt::format("suivi du site : départ au journal n° {}", *dernier));
        co_return 0;
    }
    // With the cursor at 120 and the latest event at 120, the pass ends here without reading
    // events, registry or trees.
    if (curseur->curseur >= *dernier) {
        co_return 0;
    }
    // Asked before the events are read: returning here keeps them all waiting behind the unchanged
    // cursor.
    if (!dossier_suivi_la(appli, org, racine)) {
        co_return 0;
    }
    auto lecture = lire_evenements(appli, org, curseur->curseur);
    auto evenements = co_await std::move(lecture);
    if (!evenements) {
        co_return Echec(std::move(evenements.error()));
    }
    if (evenements->empty()) {
        co_return 0;
    }

    // Projects the adoption took in during this pass. Moves of their files are not replayed
    // further down.
    std::set<std::string> adoptes;
    if (appelle_adoption(*evenements)) {
        auto adoption = adoption::passe(appli, org, racine, std::nullopt);
        auto adoptee = co_await std::move(adoption);
        if (!adoptee) {
            journal::noter(appli, fmt::format("suivi du site : adoption reportée ({}) ; rien n'est "
                                              "décidé avant",
                                              adoptee.error()));
            // Success with zero changes, but the cursor has not moved: the whole batch is read
            // again and the adoption tried again.
            co_return 0;
        }
        adoptes = std::move(adoptee->adoptes);
    }

    // Taken after the adoption, so that whatever it recorded is in these maps. From here on they
    // are this pass's own picture, corrected by hand after each move.
    const auto instantane = registre::lire(appli);
    CheminsParId fichiers = fichiers_du_registre(*instantane, racine);
    CheminsParId dossiers = dossiers_du_registre(*instantane, racine);

    auto demande = dossier::session_et_cle(appli, std::string(ATTENTE));
    auto acces = co_await std::move(demande);
    if (!acces) {
        co_return Echec(std::move(acces.error()));
    }

    // One tree per project, read once for the batch. It shows the site as it is now, not as it was
    // at each event: after the renames A to B and B to C, the first event moves A straight to C,
    // and the second finds no B and does nothing.
    ArbresDossiers arbres;
    for (const auto& e : *evenements) {
        // An identifier of another form names no project of the service: no tree for it.
        if (!e.project_id || arbres.contains(*e.project_id) ||
            !miroir::est_identifiant(*e.project_id)) {
            continue;
        }
        auto lecture_arbre = lire_arbre(appli, *acces, *e.project_id);
        auto arbre = co_await std::move(lecture_arbre);
        // Nothing has been applied yet, so one unreadable tree can end the pass and leave every
        // event for the next one.
        if (!arbre) {
            co_return Echec(std::move(arbre.error()));
        }
        arbres.emplace(*e.project_id, std::move(*arbre));
    }

    Liens liens;
    // Lives as long as the pass, so the sets of a project folder are read once even when many of
    // its files are renamed.
    CacheSets sets;
    std::vector<std::string> a_descendre;
    std::uint64_t changements = 0;
    std::uint64_t mis_a_la_corbeille = 0;
    bool ranger = false;
    // Identifier of the last event dealt with; it starts at the stored cursor, so a pass stopped
    // on its first event writes back the same value.
    std::uint64_t courant = curseur->curseur;
    // The cursor before the first event that asks for a download or a tidying.
    std::optional<std::uint64_t> avant_la_suite;
    // How many announcements this pass added to the shared counter, so that exactly its own share
    // can be withdrawn.
    std::uint64_t annonces = 0;

    // The lambdas hold the trees, the links and the folder by reference: links loaded or moved
    // during the loop are seen by the next translation.
    const ContexteTraduction contexte{
        fichiers,
        dossiers,
        [&arbres](const std::string& projet, const std::optional<std::string>& dossier) {
            return chemin_du_dossier(arbres, projet, dossier);
        },
        [](const fs::path& chemin) { return existe(chemin); },
        [&liens, &racine](const fs::path& chemin) {
            return fichier_a_chemin(liens, racine, chemin);
        },
    };

    for (std::size_t i = 0; i < evenements->size(); ++i) {
        const EvenementProjet& e = (*evenements)[i];
        if (i == 0) {
            // Loaded once, at the first event; after that, reporter_liens keeps the links in step
            // with the moves of this pass.
            for (auto& [chemin, fichier] : miroir::liens_faits(appli)) {
                liens[std::move(chemin)] = std::move(fichier);
            }
        }
        // The translation only decides. The checks that follow can turn its decision into a Raison
        // or stop the loop, but not into another operation.
        Traduction t = traduire_evenement(e, contexte);

        // The site's titles and folder names make these paths: none may leave the folder.
        if (const auto dehors = hors_du_suivi(t, racine)) {
            if (std::holds_alternative<Corbeille>(t)) {
                journal::noter(appli, fmt::format("suivi du site : « {} » n'est pas dans le "
                                                  "dossier suivi",
                                                  chemins::texte_de(*dehors)));
            } else {
                journal::noter(appli,
                               fmt::format("suivi du site : « {} » hors du dossier suivi, laissé",
                                           chemins::texte_de(*dehors)));
            }
            // As a Raison the event is still passed by the cursor, so it is not tried again.
            t = Raison{HORS_DU_SUIVI};
        }

        // Only what is taken from its place matters here: the source of a move or the item to be
        // trashed. Creations, downloads and tidyings leave it null.
        const fs::path* touche = nullptr;
        if (const auto* d = std::get_if<Deplacer>(&t)) {
            touche = &d->de;
        } else if (const auto* c = std::get_if<Corbeille>(&t)) {
            touche = &c->chemin;
        }
        if (touche &&
            (live::ouvert_dans(*touche) || ouvrir::touche_une_ouverture(appli, *touche))) {
            journal::noter(appli,
                           fmt::format("suivi du site : « {} » attend, ce dossier est ouvert "
                                       "ou en cours d'ouverture",
                                       chemins::texte_de(*touche)));
            // Stopping, rather than skipping, keeps the order: the cursor is a single number and
            // cannot leave a hole. If 42 has to wait among 41, 42 and 43, the cursor stays at 41,
            // and both 42 and 43 come back.
            break;
        }

        if (const auto* d = std::get_if<Deplacer>(&t); d && e.objet == "fichier") {
            // Only a rename is checked against the sets, which are searched by file name; a move
            // between folders keeps that name.
            if (e.action == "renomme") {
                auto question = un_set_en_a_besoin(appli, d->de, e, dossiers, sets);
                if (co_await std::move(question)) {
                    t = Raison{UN_SET_EN_A_BESOIN};
                }
            }
            // Tested on `t` again and not through `d`: the assignment above may have replaced the
            // value that `d` points into.
            if (std::holds_alternative<Deplacer>(t) && e.project_id &&
                adoptes.contains(*e.project_id)) {
                t = Raison{PROJET_ADOPTE};
            }
        }

        // A folder may hold more than the event speaks of, so the site is asked before it is
        // trashed. No answer makes this event and the later ones wait; a Garde verdict leaves the
        // folder in place and lets the cursor go on. Single files skip this question.
        if (const auto* c = std::get_if<Corbeille>(&t); c && est_un_dossier(c->chemin)) {
            auto verification = verifier_garde(appli, *acces, c->chemin, e);
            const auto verdict = co_await std::move(verification);
            if (std::holds_alternative<PasDeReponse>(verdict)) {
                break;
            }
            if (std::holds_alternative<Garde>(verdict)) {
                t = Raison{FICHIERS_AILLEURS};
            }
        }

        // Unplugged while the pass waited for the site: this event and the later ones wait.
        if (!dossier_suivi_la(appli, org, racine)) {
            break;
        }
        // Must come before `courant` takes this event's identifier. With 41 done and a download
        // asked by 42, the value kept is 41, so going back to it reads 42 again.
        if (!avant_la_suite &&
            (std::holds_alternative<Descendre>(t) || std::holds_alternative<Ranger>(t))) {
            avant_la_suite = courant;
        }
        // From here the event counts as dealt with, whatever comes of it: a move that fails below
        // is journalled and the loop goes on.
        courant = e.id;

        if (const auto* d = std::get_if<Deplacer>(&t)) {
            if (auto fait = rangement::deplacer_dossier(appli, d->de, d->vers); !fait) {
                journal::noter(appli, fmt::format("suivi du site : « {} » non déplacé ({})",
                                                  chemins::texte_de(d->de), fait.error()));
            } else {
                // The disk has changed, so every record of the old path must follow, and only on
                // success. Once `/S/Old` has become `/S/New`, a later event on one of its files
                // has to find `/S/New/kick.wav`. The two maps and `liens` serve this pass; the
                // registry and the mirror's facts are updated beside them.
                rerooter(fichiers, d->de, d->vers);
                rerooter(dossiers, d->de, d->vers);
                registre::deplacer(appli, d->de, d->vers);
                miroir::renommer_faits(appli, d->de, d->vers);
                reporter_liens(liens, d->de, d->vers);
                journal::noter(appli,
                               fmt::format("suivi du site : « {} » → « {} »",
                                           chemins::texte_de(d->de), chemins::texte_de(d->vers)));
                ++changements;
            }
        } else if (const auto* c = std::get_if<Corbeille>(&t)) {
            if (mettre_a_la_corbeille(appli, racine, c->chemin, liens)) {
                ++changements;
                // Counted apart from the other changes for the single journal line written after
                // the loop.
                ++mis_a_la_corbeille;
            }
        } else if (const auto* n = std::get_if<CreerDossier>(&t)) {
            if (creer_dans_le_suivi(racine, n->chemin)) {
                ++changements;
            }
        } else if (const auto* b = std::get_if<Descendre>(&t)) {
            // Several events of one project ask for a single download, and projects keep the order
            // in which they were first asked for.
            if (std::find(a_descendre.begin(), a_descendre.end(), b->projet) == a_descendre.end()) {
                a_descendre.push_back(b->projet);
            }
        } else if (std::holds_alternative<Ranger>(t)) {
            // Three such events raise the shared counter by three but lead to one tidying after
            // the loop.
            ranger = true;
            ++annonces;
            rangement::DEPLACEMENTS_ANNONCES().fetch_add(1);
        }
    }

    // The download and the tidying work in the followed folder: when it went away meanwhile,
    // they would build it again elsewhere. Their events are read again at its return (what was
    // applied since then is translated afresh and found done), and their announcements go back.
    if (avant_la_suite && (ranger || !a_descendre.empty()) &&
        !dossier_suivi_la(appli, org, racine)) {
        courant = *avant_la_suite;
        ranger = false;
        a_descendre.clear();
        // The counter is shared, so it may have gone down since this pass raised it. The amount
        // withdrawn is capped at what is there: with 2 left and 3 announced, it ends at 0 and not
        // below. When another thread changes it meanwhile, the failed exchange reloads `present`
        // and the cap is computed afresh.
        auto& compteur = rangement::DEPLACEMENTS_ANNONCES();
        auto present = compteur.load();
        while (!compteur.compare_exchange_weak(present, present - std::min(present, annonces))) {
        }
    }
    (void)ecrire_curseur(*chemin_curseur, Curseur{courant});
    if (mis_a_la_corbeille > 0) {
        journal::noter(appli, fmt::format("suivi du site : {} élément(s) mis à la corbeille sur le "
                                          "site rangés dans « {} » (rien de supprimé)",
                                          mis_a_la_corbeille, CORBEILLE_VELK));
    }
    // Runs after the loop, when all the moves of the batch are done. A failure is journalled and
    // does not prevent the download below.
    if (ranger) {
        auto proposition = rangement::proposer(appli, org, racine);
        if (auto propose = co_await std::move(proposition); !propose) {
            journal::noter(appli,
                           fmt::format("suivi du site : rangement reporté ({})", propose.error()));
        }
    }
    if (!a_descendre.empty()) {
        auto descente = descente::descendre(appli, org, racine, std::move(a_descendre));
        auto comptes = co_await std::move(descente);
        if (!comptes) {
            journal::noter(appli,
                           fmt::format("suivi du site : descente reportée ({})", comptes.error()));
        } else {
            // Folders and files brought down count as changes, so a pass that only downloads also
            // tells the interface.
            changements += comptes->dossiers + comptes->fichiers;
        }
    }
    // Sent once per pass and only when something changed; without a shell there is nobody to tell.
    if (changements > 0 && appli.a_une_coquille()) {
        (void)appli.coquille().emettre(activite::EVENEMENT_ACTIVITES, "{}");
    }
    co_return changements;
}

// Endless loop: a first wait of 45 seconds, then one round over the mirror states followed by 30
// seconds of rest. Activities are handled one after the other, and the failure returned by one is
// journalled without stopping the next.
asio::awaitable<void> suivre_le_site(app::Appli& appli) {
    co_await socle::horloge::dormir(45s);
    for (;;) {
        for (const auto& etat : miroir::etats(appli)) {
            const fs::path racine(etat.racine);
            // A clean mirror pass switches a state off: its folder is still followed while the
            // activity follows it here.
            if (etat.org.empty() || etat.racine.empty() ||
                !suivi_mac::racine_suivie(appli, etat.org, racine)) {
                continue;
            }
            auto passe = passe_activite(appli, etat.org, racine);
            if (auto fait = co_await std::move(passe); !fait) {
                journal::noter(appli, fmt::format("suivi du site {} : {}", etat.org, fait.error()));
            }
        }
        // Counted from the end of the round, so a long pass delays the next round instead of
        // overlapping it.
        co_await socle::horloge::dormir(30s);
    }
}

} // namespace velk::suivi_site
