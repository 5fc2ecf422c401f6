// Opening a project: its folder, the clone of other local copies, the plan and the downloads.

#include "ouvrir/ouverture.hpp"

#include <exception>

#include <boost/asio/this_coro.hpp>
#include <fmt/format.h>

#include "bibliotheque/crochets_bibliotheque.hpp"
#include "bibliotheque/racine.hpp"
#include "etat/chemins.hpp"
#include "etat/erreurs.hpp"
#include "etat/journal.hpp"
#include "etat/texte.hpp"
#include "live/live.hpp"
#include "live/logiciels.hpp"
#include "ouvrir/descente_plan.hpp"
#include "ouvrir/ouverture_parcours.hpp"
#include "ouvrir/ouvrir.hpp"
#include "ouvrir/ouvrir_set.hpp"
#include "service/dossier.hpp"
#include "socle/fichiers_plateforme.hpp"
#include "socle/runtime.hpp"
#include "socle/systeme.hpp"
#include "suivi/crochets_suivi.hpp"

namespace velk::ouvrir {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using plateforme::Fiche;

namespace {

// Follows links: a link whose target exists counts as present, one whose target is gone does not.
bool existe_en_suivant(const fs::path& chemin) {
    return plateforme::examiner(chemin).has_value();
}

// Step one: the project's folder, found or made.
asio::awaitable<Resultat<fs::path>> dossier_du_projet(app::Appli& appli, std::string projet) {
    // A folder already linked is returned as it is: no place is asked for and nothing is cloned
    // into it.
    if (auto lie = bibliotheque::dossier_lie(appli, projet)) {
        co_return std::move(*lie);
    }
    auto demande = main::CROCHETS_BIBLIOTHEQUE(appli).place_verifiee.appeler(appli, projet);
    // An empty result means that no library handler is attached to the hook, which is a different
    // failure from a place refused by the handler below.
    if (!demande) {
        co_return Echec(std::string(main::BIBLIOTHEQUE_NON_BRANCHEE));
    }
    auto place = co_await std::move(*demande);
    if (!place) {
        co_return Echec(std::move(place.error()));
    }
    const auto registre = registre::lire(appli);
    // Comes before the folder is created, so a refusal leaves the disk as it was.
    if (auto libre = dossier_deja_lie(*place, projet, registre->projets, dossier_vide(*place));
        !libre) {
        co_return Echec(std::move(libre.error()));
    }
    std::error_code erreur;
    fs::create_directories(*place, erreur);
    if (erreur) {
        co_return Echec(erreurs::disque(appli, erreur));
    }
    const fs::path dossier = *place;
    // An exception thrown by the clone comes out at the `co_await`; it is turned into a failure
    // here so that callers have only one kind of error to handle.
    try {
        // The lambda keeps its own copies of `projet` and `dossier`, and only `appli` by
        // reference. The totals are dropped because the clone has already logged them.
        auto clone = socle::bloquant(
            [&appli, projet, dossier] { return cloner_depuis_ailleurs(appli, projet, dossier); });
        (void)co_await std::move(clone);
    } catch (const std::exception& e) {
        co_return Echec(std::string(e.what()));
    }
    // Linked last, so that a clone that throws leaves the registry without a link to this folder.
    registre::lier_dossier(appli, dossier, projet);
    co_return dossier;
}

} // namespace

// A destination outside `projet` always goes with the others, whatever its extension.
std::pair<ListeDescente, ListeDescente> separer_sessions(const ListeDescente& fichiers,
                                                         const fs::path& projet) {
    std::pair<ListeDescente, ListeDescente> r;
    for (const auto& f : fichiers) {
        bool session = false;
        if (logiciels::par_extension(f.destination) != nullptr &&
            chemins::commence_par(f.destination, projet)) {
            session = true;
            // The path is taken relative to `projet`, so the names of the folders above it cannot
            // disqualify a session. One matching component is enough, at any depth; names are
            // lower-cased before the test.
            for (const auto& composant : f.destination.lexically_relative(projet)) {
                if (logiciels::est_dossier_propre(texte::minuscules(composant.string()))) {
                    session = false;
                    break;
                }
            }
        }
        (session ? r.first : r.second).push_back(f);
    }
    return r;
}

std::pair<ListeDescente, ListeDescente>
separer_nommes(const ListeDescente& fichiers, const std::unordered_set<std::string>& cles) {
    std::pair<ListeDescente, ListeDescente> r;
    for (const auto& f : fichiers) {
        // The destination goes through the same two conversions as the keys made by `cles_du_set`;
        // changing one side alone would make every lookup miss.
        const bool nomme = cles.contains(texte::cle_nom(chemins::texte_de(f.destination)));
        (nomme ? r.first : r.second).push_back(f);
    }
    return r;
}

// With an empty result, `separer_nommes` puts every file in its second list, so `ouvrir_projet`
// leaves them all to the background.
std::unordered_set<std::string> cles_du_set(const fs::path& set) {
    std::unordered_set<std::string> cles;
    const auto texte = live::texte_du_set(set);
    if (!texte) {
        return cles;
    }
    // A bare file name has no parent; the current folder then stands in for it when relative paths
    // are joined.
    const fs::path dossier = set.has_parent_path() ? set.parent_path() : fs::path(".");
    for (const auto& chemin : chemins_du_set(*texte, dossier)) {
        cles.insert(texte::cle_nom(chemins::texte_de(chemin)));
    }
    return cles;
}

std::vector<Coquille> chercher_coquilles(const fs::path& dossier) {
    std::vector<Coquille> coquilles;
    parcourir_sans_liens(dossier, [&](const fs::path& chemin, std::string_view, const Fiche& s) {
        // The kind comes from the walk's own metadata and is tested first, so the online-only test
        // is not run on links or devices.
        if (s.fichier() && plateforme::seulement_en_ligne(chemin)) {
            coquilles.push_back({chemin, s.taille});
        }
    });
    return coquilles;
}

// Parameters are taken by value because this runs on after the coroutine that started it has
// returned; `appli` is a reference and must outlive the task. The project id is also passed where
// a foreground download gives its `annonce`.
asio::awaitable<void> finir_en_fond(app::Appli& appli, std::string projet, ListeDescente fichiers,
                                    CarteVersions versions) {
    auto descente =
        descendre_fichiers(std::move(fichiers), appli, projet, projet, std::move(versions), false);
    const auto issue = co_await std::move(descente);
    if (!issue) {
        journal::noter(appli,
                       fmt::format("ouvrir : le reste du projet {} n'a pas fini de descendre "
                                   "({}), la descente le reprendra",
                                   projet, issue.error()));
    }
}

// The steps run in a fixed order: folder, access, remote tree, plan, downloads, then the wait for
// online-only files. The first failure ends the opening, but what earlier steps did stays, such as
// the link to the folder.
asio::awaitable<Resultat<fs::path>> ouvrir_projet(app::Appli& appli, std::string annonce,
                                                  std::string projet, bool session_d_abord) {
    auto recherche = dossier_du_projet(appli, projet);
    auto trouve = co_await std::move(recherche);
    if (!trouve) {
        co_return Echec(std::move(trouve.error()));
    }
    const fs::path dossier = std::move(*trouve);
    // Its renames, moves and deletions are followed from now on, wherever it lies.
    (void)main::CROCHETS_SUIVI(appli).suivre_bibliotheque.appeler(appli);

    auto demande_acces = dossier::session_et_cle(appli, "L'ouverture");
    auto acces = co_await std::move(demande_acces);
    if (!acces) {
        co_return Echec(std::move(acces.error()));
    }
    auto lecture = descente::arbres_distants(appli, *acces, projet);
    auto arbre = co_await std::move(lecture);
    if (!arbre) {
        co_return Echec(std::move(arbre.error()));
    }

    // Plan inputs: this project's folder is known, so only its file lists matter.
    const registre::Projets connus = {{registre::cle_de(dossier), projet}};
    // The plan is given the folder's parent as its root; a folder without a parent serves as its
    // own.
    const fs::path racine = dossier.has_parent_path() ? dossier.parent_path() : dossier;
    const auto registre = registre::lire(appli);
    std::unordered_set<std::string> presents;
    for (const auto& [chemin, fiche] : registre->fichiers) {
        // A registry record alone is not enough: the file must still exist, otherwise one deleted
        // by hand would be given to the plan as present.
        if (chemins::commence_par(fs::path(chemin), dossier) && existe_en_suivant(chemin)) {
            presents.insert(fiche.fichier);
        }
    }
    // Version by file id, built once from the remote tree and shared by the foreground and
    // background downloads.
    CarteVersions versions;
    for (const auto& f : *arbre) {
        versions[f.id] = f.version;
    }
    auto plan =
        descente::planifier(racine, {{projet, "", std::nullopt}}, *arbre, connus,
                            descente::recherches_reelles(registre), presents, "nouvelle version");
    // New files first, then updates, then conflicts; the separations below keep this order within
    // each of their lists.
    ListeDescente liste = std::move(plan.a_ecrire);
    liste.insert(liste.end(), plan.a_mettre_a_jour.begin(), plan.a_mettre_a_jour.end());
    liste.insert(liste.end(), plan.conflits.begin(), plan.conflits.end());
    // Counted now, because `liste` may be moved away below and the closing log line needs the
    // number.
    const auto nombre = liste.size();

    // Captures by reference, which holds because each task made here is awaited before this
    // coroutine ends. Do not use it for work that outlives the opening.
    auto descendre = [&](ListeDescente fichiers) {
        return descendre_fichiers(std::move(fichiers), appli, annonce, projet, versions, true);
    };
    if (!session_d_abord) {
        auto tout = descendre(std::move(liste));
        if (auto issue = co_await std::move(tout); !issue) {
            co_return Echec(std::move(issue.error()));
        }
    } else {
        auto [sessions, reste] = separer_sessions(liste, dossier);
        auto premiers = descendre(std::move(sessions));
        if (auto issue = co_await std::move(premiers); !issue) {
            co_return Echec(std::move(issue.error()));
        }
        // Looked up only once the session files are down, since a session that has just arrived
        // may be the most recent one.
        const auto recente = logiciels::session_recente(dossier);
        // Only a Live set can tell which files it needs. For another program, or when no session
        // is found, the remaining files are downloaded before returning.
        if (!recente || recente->logiciel == nullptr || recente->logiciel->id != "ableton") {
            auto suite = descendre(std::move(reste));
            if (auto issue = co_await std::move(suite); !issue) {
                co_return Echec(std::move(issue.error()));
            }
        } else {
            // Reads the set from the disk, which is another reason why the sessions had to come
            // down first.
            auto [nommes, autres] = separer_nommes(reste, cles_du_set(recente->chemin));
            auto sons = descendre(std::move(nommes));
            if (auto issue = co_await std::move(sons); !issue) {
                co_return Echec(std::move(issue.error()));
            }
            const auto executeur = co_await asio::this_coro::executor;
            // Started and not awaited: the opening goes on while these files come down, and their
            // failure cannot make it fail. The task gets its own copy of `versions`.
            socle::lancer(executeur, finir_en_fond(appli, projet, std::move(autres), versions));
        }
    }

    // Cloud placeholders: none on this platform, but the rules hold where a seam reports some.
    auto marche = socle::bloquant([dossier] { return chercher_coquilles(dossier); });
    auto coquilles = co_await std::move(marche);
    // Kept for the log lines, because the list itself is moved away below.
    const auto nombre_coquilles = coquilles.size();
    if (!coquilles.empty()) {
        std::uint64_t poids = 0;
        for (const auto& c : coquilles) {
            poids += c.taille;
        }
        // For 5 Go to bring down, at least 20 Go must be free now: the 5 themselves and the 15
        // that must remain. Exactly 20 is accepted.
        if (chemins::place_libre() < poids + 15'000'000'000ULL) {
            co_return Echec(fmt::format("Ce projet pèse {:.1f} Go dans iCloud, et il resterait "
                                        "moins de 15 Go libres. Libère de la place, puis réessaie.",
                                        static_cast<double>(poids) / 1e9));
        }
        const auto recente = logiciels::session_recente(dossier);
        std::vector<Coquille> attendues = std::move(coquilles);
        if (session_d_abord && recente && recente->logiciel != nullptr &&
            recente->logiciel->id == "ableton") {
            const auto s = plateforme::examiner(recente->chemin);
            const std::uint64_t taille_set = s ? s->taille : 0;
            // The set is waited for alone and first, because the names of its sounds can be read
            // only when its content is on the disk. If it is already there, this returns in the
            // first round.
            auto set = attendre_icloud(appli, annonce, {{recente->chemin, taille_set}});
            if (auto issue = co_await std::move(set); !issue) {
                co_return Echec(std::move(issue.error()));
            }
            const auto texte = live::texte_du_set(recente->chemin);
            std::vector<fs::path> nommes;
            // A set that cannot be read names nothing, so no file is kept below and the second
            // wait ends at once.
            if (texte) {
                nommes = chemins_du_set(*texte, recente->chemin.parent_path());
            }
            std::vector<Coquille> gardees;
            // Keeps only the online-only files that the set names; the others are not waited for,
            // and the opening can succeed while they are still online.
            for (auto& c : attendues) {
                if (std::ranges::any_of(nommes, [&](const fs::path& n) {
                        return chemins::meme_chemin(n, c.chemin);
                    })) {
                    gardees.push_back(std::move(c));
                }
            }
            journal::noter(appli,
                           fmt::format("ouvrir : session Live, {} son(s) nommé(s) à attendre "
                                       "sur {} coquille(s)",
                                       gardees.size(), nombre_coquilles));
            attendues = std::move(gardees);
        }
        // Outside the Live case this waits for every online-only file found in the folder.
        auto attente = attendre_icloud(appli, annonce, std::move(attendues));
        if (auto issue = co_await std::move(attente); !issue) {
            co_return Echec(std::move(issue.error()));
        }
    }

    // The first number is what the plan listed, including files that the background task may still
    // be downloading.
    journal::noter(appli, fmt::format("ouvrir : projet {} local ({} à descendre, {} coquille(s) "
                                      "téléchargée(s))",
                                      projet, nombre, nombre_coquilles));
    co_return dossier;
}

} // namespace velk::ouvrir
