// The adoption pass of one activity: its candidates, the projects set aside, the links made and
// the older folders dissolved.

#include "suivi/adoption.hpp"

#include <map>
#include <system_error>
#include <unordered_set>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "etat/chemins.hpp"
#include "etat/inventaire.hpp"
#include "etat/journal.hpp"
#include "etat/registre.hpp"
#include "live/live.hpp"
#include "miroir/aides.hpp"
#include "miroir/rest.hpp"
#include "noyau/appli.hpp"
#include "service/dossier.hpp"
#include "suivi/rangement.hpp"
#include "suivi/rangement_passe.hpp"
#include "suivi/rangement_retenue.hpp"

namespace velk::adoption {

namespace asio = boost::asio;
namespace fs = std::filesystem;

namespace {

// The size asked for is also the end test: a page with fewer rows than this is taken as the last,
// so it must not exceed what the service gives in one answer.
constexpr std::size_t PAGE = 1000;
// Tested only after a whole page is in, so a list may pass it by part of a page.
constexpr std::size_t FICHIERS_MAX = 100'000;

using Plan = std::vector<std::pair<fs::path, fs::path>>;

// The link itself is examined, not its target, so a dangling link counts as there. A missing path
// and one that cannot be examined both give false.
bool metadonnees_lisibles(const fs::path& chemin) {
    std::error_code ec;
    (void)fs::symlink_status(chemin, ec);
    return !ec;
}

// The entries of the older folder moved up beside it, or why it cannot be dissolved.
Resultat<Plan> planifier_dissolution(const fs::path& ancien, const std::vector<fs::path>& entrees) {
    // A path written with a trailing separator has no file name: the first parent_path of "/a/b/"
    // is "/a/b", and only the second gives "/a".
    const fs::path parent =
        ancien.has_filename() ? ancien.parent_path() : ancien.parent_path().parent_path();
    std::error_code ec;
    // A root folder is its own parent and a bare relative name has an empty one: neither leaves a
    // place to move the entries to.
    if (parent.empty() || chemins::meme_chemin(parent, ancien) || !fs::is_directory(parent, ec)) {
        return Echec(std::string("pas de dossier au-dessus"));
    }
    Plan plan;
    for (const auto& entree : entrees) {
        const fs::path nom = entree.filename();
        if (nom.empty()) {
            return Echec(std::string("nom illisible"));
        }
        fs::path cible = parent / nom;
        // One taken name refuses the whole plan, before anything has moved. This also covers an
        // entry named like its own folder: "/F/Album/Album" would go to "/F/Album", which is the
        // folder being dissolved.
        if (metadonnees_lisibles(cible)) {
            return Echec(fmt::format("« {} » existe déjà dans « {} » : rien ne bouge",
                                     chemins::texte_de(nom), chemins::texte_de(parent)));
        }
        plan.emplace_back(entree, std::move(cible));
    }
    return plan;
}

// The folder's entries, system files left out; none when it cannot be listed.
std::vector<fs::path> entrees_du_dossier(const fs::path& dossier) {
    // The list is complete before the first move, so moving entries out cannot disturb the
    // listing.
    std::vector<fs::path> entrees;
    if (auto listage = inventaire::Listage::ouvrir(dossier)) {
        while (auto entree = entrees_utiles(*listage)) {
            entrees.push_back(std::move(*entree));
        }
    }
    return entrees;
}

// The registry's files under `dossier` recorded for another project now belong to `projet`.
void donner_les_fichiers(app::Appli& appli, const fs::path& dossier, const std::string& projet) {
    registre::appliquer_en_attente(appli);
    registre::modifier(appli, [&](registre::Registre& r) {
        // Tells the registry whether a record was altered; when every file already belongs to
        // `projet` the answer is false.
        bool change = false;
        for (auto& [chemin, fiche] : r.fichiers) {
            if (fiche.projet != projet && chemins::commence_par(fs::path(chemin), dossier)) {
                fiche.projet = projet;
                change = true;
            }
        }
        return change;
    });
}

// Removes the folder's link to its project and leaves the file records alone. Paths are compared
// rather than keys looked up, since the registry may spell the folder otherwise.
void oublier_le_lien(app::Appli& appli, const fs::path& dossier) {
    registre::appliquer_en_attente(appli);
    registre::modifier(appli, [&](registre::Registre& r) {
        return std::erase_if(r.projets, [&](const auto& entree) {
                   return chemins::meme_chemin(fs::path(entree.first), dossier);
               }) > 0;
    });
}

// The adoptions that leave one older folder, handled together so that its fate is settled once.
// The pointers lead into the matching result held by `passe`, which must stay alive and unchanged
// while the groups are in use.
struct Groupe {
    std::string ancien_projet;
    fs::path ancien_dossier;
    std::vector<const Adoption*> adoptions;
};

} // namespace

// Gives the identifiers of the project's files that are not deleted. `maximum` stops the reading
// and does not trim the list: with 1, a single full page still gives up to 1,000 identifiers,
// which is enough for a caller that only asks whether there are any.
asio::awaitable<Resultat<std::vector<std::string>>> fichiers_du_projet(app::Appli& appli,
                                                                       dossier::AccesBase acces,
                                                                       std::string projet,
                                                                       std::size_t maximum) {
    auto egal = miroir::filtre_egal(projet);
    if (!egal) {
        co_return Echec(std::move(egal.error()));
    }
    std::vector<std::string> ids;
    // Pages follow the rows read, not the identifiers kept: a row skipped for its "id" must not
    // make the next page read rows again.
    std::size_t lus = 0;
    for (;;) {
        // The fixed order is what makes the offset meaningful: without it, two requests could
        // share rows or miss some.
        miroir::Paires paires{
            {"select", "id"}, {"project_id", *egal},           {"deleted_at", "is.null"},
            {"order", "id"},  {"limit", std::to_string(PAGE)}, {"offset", std::to_string(lus)}};
        auto lecture = dossier::requete_get(appli, acces, "files", std::move(paires));
        auto page = co_await std::move(lecture);
        if (!page) {
            co_return Echec(std::move(page.error()));
        }
        lus += page->size();
        for (const auto& ligne : *page) {
            if (ligne.is_object()) {
                if (const auto it = ligne.find("id"); it != ligne.end() && it->is_string()) {
                    ids.push_back(it->get<std::string>());
                }
            }
        }
        // A project of exactly 2,000 rows takes three requests: two full pages, then an empty one
        // that ends the loop.
        if (page->size() < PAGE || ids.size() >= maximum) {
            break;
        }
    }
    co_return ids;
}

// Without `projets` every project of the activity is considered. Candidates are matched to
// folders, grouped by older folder, then linked group by group. A failed read on the service ends
// the pass with its error, and what earlier groups did is not undone.
asio::awaitable<Resultat<ResultatAdoption>> passe(app::Appli& appli, std::string org,
                                                  fs::path racine,
                                                  std::optional<std::vector<std::string>> projets) {
    ResultatAdoption resultat;
    if (projets && projets->empty()) {
        co_return resultat; // a filter that names nothing considers nothing
    }
    auto demande = dossier::session_et_cle(appli, "L'adoption se refera");
    auto acces = co_await std::move(demande);
    if (!acces) {
        co_return Echec(std::move(acces.error()));
    }
    auto egal = miroir::filtre_egal(org);
    if (!egal) {
        co_return Echec(std::move(egal.error()));
    }
    miroir::Paires paires{
        {"select", "id,title,bac,instrus"}, {"org_id", *egal}, {"deleted_at", "is.null"}};
    auto lecture = dossier::lire_toutes_les_pages(appli, *acces, "projects", std::move(paires));
    auto lignes = co_await std::move(lecture);
    if (!lignes) {
        co_return Echec(std::move(lignes.error()));
    }

    std::unordered_set<std::string> lies;
    for (const auto& [dossier, projet] : registre::lire(appli)->projets) {
        lies.insert(projet);
    }
    std::unordered_set<std::string> retenus;
    if (projets) {
        retenus.insert(projets->begin(), projets->end());
    }
    const auto ignores = lire_ignores(appli.dossier_donnees());
    std::vector<Candidat> candidats;
    for (const auto& ligne : *lignes) {
        if (!ligne.is_object()) {
            continue;
        }
        const auto id = ligne.find("id");
        const auto titre = ligne.find("title");
        if (id == ligne.end() || !id->is_string() || titre == ligne.end() || !titre->is_string()) {
            continue;
        }
        const auto projet = id->get<std::string>();
        // Only a JSON true counts: a missing, null or non-boolean value reads as false and does
        // not set the project aside.
        const auto vrai = [&](const char* cle) {
            const auto it = ligne.find(cle);
            return it != ligne.end() && it->is_boolean() && it->get<bool>();
        };
        // These tests come before the file list is asked for, so a project set aside costs no
        // request.
        if (lies.contains(projet) || (projets && !retenus.contains(projet)) || vrai("bac") ||
            vrai("instrus") || ignores.contains(projet)) {
            continue;
        }
        auto lecture_fichiers = fichiers_du_projet(appli, *acces, projet, FICHIERS_MAX);
        auto fichiers = co_await std::move(lecture_fichiers);
        if (!fichiers) {
            co_return Echec(std::move(fichiers.error()));
        }
        // A project without files has nothing to be matched by. It is not put among the ignored
        // ones, so a later pass looks at it again.
        if (!fichiers->empty()) {
            candidats.push_back({projet, titre->get<std::string>(), std::move(*fichiers)});
        }
    }
    if (candidats.empty()) {
        co_return resultat;
    }

    // The registry is read anew, since it may have changed while the requests above were awaited.
    const auto appariement =
        apparier(candidats, racine, *registre::lire(appli), miroir::liens_faits(appli));
    // A project with a message is ignored from the next pass on. One whose files are not on the
    // disk yet gets no message from `apparier`, and so stays a candidate.
    if (!appariement.messages.empty()) {
        std::vector<std::string> a_ignorer;
        for (const auto& message : appariement.messages) {
            journal::noter(appli, fmt::format("adoption : {} (laissé tel quel, ignoré désormais)",
                                              message.texte));
            a_ignorer.push_back(message.projet);
        }
        ajouter_ignores(appli, a_ignorer);
    }
    if (appariement.adoptions.empty()) {
        co_return resultat;
    }

    // Two projects found in subfolders of the same older folder share one group; the first one's
    // spelling of that folder is kept.
    std::map<std::pair<std::string, std::string>, Groupe> groupes;
    for (const auto& adoption : appariement.adoptions) {
        auto& groupe =
            groupes
                .try_emplace({adoption.ancien_projet, registre::cle_de(adoption.ancien_dossier)},
                             Groupe{adoption.ancien_projet, adoption.ancien_dossier, {}})
                .first->second;
        groupe.adoptions.push_back(&adoption);
    }

    for (const auto& [cle, groupe] : groupes) {
        const fs::path& ancien = groupe.ancien_dossier;
        const std::string ancien_texte = chemins::texte_de(ancien);
        // The whole group waits: nothing is linked or ignored, so its projects are candidates
        // again at the next pass.
        if (live::ouvert_dans(ancien)) {
            journal::noter(appli,
                           fmt::format("adoption : « {} » attend, une session de ce dossier est "
                                       "ouverte",
                                       ancien_texte));
            continue;
        }
        auto egal_ancien = miroir::filtre_egal(groupe.ancien_projet);
        if (!egal_ancien) {
            co_return Echec(std::move(egal_ancien.error()));
        }
        miroir::Paires paires_ancien{
            {"select", "id"}, {"id", std::move(*egal_ancien)}, {"deleted_at", "is.null"}};
        auto lecture_ancien =
            dossier::requete_get(appli, *acces, "projects", std::move(paires_ancien));
        auto vivant = co_await std::move(lecture_ancien);
        if (!vivant) {
            co_return Echec(std::move(vivant.error()));
        }
        // No row means the older project is deleted or gone, and its folder may be dissolved at
        // once. A living project keeps its folder as long as the service still lists a file for
        // it.
        bool dissoudre = vivant->empty();
        if (!dissoudre) {
            auto lecture_reste = fichiers_du_projet(appli, *acces, groupe.ancien_projet, 1);
            auto reste = co_await std::move(lecture_reste);
            if (!reste) {
                co_return Echec(std::move(reste.error()));
            }
            dissoudre = reste->empty();
        }
        std::optional<Plan> plan;
        if (dissoudre) {
            // A refused plan only keeps the older folder in place; the adoptions below are made
            // all the same.
            auto planifie = planifier_dissolution(ancien, entrees_du_dossier(ancien));
            if (planifie) {
                plan = std::move(*planifie);
            } else {
                journal::noter(appli, fmt::format("adoption : dissolution de « {} » refusée, {}",
                                                  ancien_texte, planifie.error()));
            }
        }

        // The program's own links and moves must not come back from the disk follower as the
        // user's: it holds off for the whole group, whichever way the group ends.
        const rangement::Retenue retenue;
        // Links come before moves because `dossier` is the path before the move: "/F/Vieux/Titre"
        // no longer names the folder once it is "/F/Titre". Nothing is awaited from here to the
        // end of the group, so the hold never spans a suspension.
        for (const Adoption* adoption : groupe.adoptions) {
            registre::lier_dossier(appli, adoption->dossier, adoption->projet);
            donner_les_fichiers(appli, adoption->dossier, adoption->projet);
            resultat.adoptes.insert(adoption->projet);
            journal::noter(appli,
                           fmt::format("adoption : « {} » relié à « {} » (par ses fichiers)",
                                       adoption->titre, chemins::texte_de(adoption->dossier)));
        }
        if (plan) {
            oublier_le_lien(appli, ancien);
            // A failed move is noted and the others go on; its entry stays behind, and the older
            // folder is then kept.
            for (const auto& [de, vers] : *plan) {
                if (auto fait = rangement::deplacer_et_noter(appli, de, vers); fait) {
                    ++resultat.remontes;
                } else {
                    journal::noter(appli, fmt::format("adoption : « {} » non déplacé ({})",
                                                      chemins::texte_de(de), fait.error()));
                }
            }
            if (rangement::jeter_si_vide(appli, ancien)) {
                ++resultat.dissous;
                journal::noter(appli, fmt::format("adoption : « {} » dissous, {} éléments "
                                                  "remontés, le dossier vide est à la Corbeille",
                                                  ancien_texte, plan->size()));
            } else {
                journal::noter(appli,
                               fmt::format("adoption : « {} » n'est pas vide après la remontée, "
                                           "laissé",
                                           ancien_texte));
            }
        }
    }

    // Raised before the proposal starts, by the number of adopted projects and not of entries
    // moved. It adds 0 when every group had to wait.
    rangement::DEPLACEMENTS_ANNONCES().fetch_add(resultat.adoptes.size());
    auto proposition = rangement::proposer(appli, std::move(org), std::move(racine));
    // The links and moves are already made, so a failed proposal is noted and the pass still
    // succeeds.
    if (auto propose = co_await std::move(proposition); !propose) {
        journal::noter(appli, fmt::format("adoption : rangement reporté ({})", propose.error()));
    }
    co_return resultat;
}

} // namespace velk::adoption
