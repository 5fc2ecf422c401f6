// Items trashed on the site: the check that a folder's files do not live on in another project,
// and the move into the followed folder's own trash folder. Nothing is ever deleted here.

#include "suivi/suivi_site.hpp"

#include <algorithm>
#include <set>
#include <system_error>

#include <fmt/format.h>

#include "etat/chemins.hpp"
#include "etat/inventaire.hpp"
#include "etat/journal.hpp"
#include "etat/json.hpp"
#include "etat/registre.hpp"
#include "live/live.hpp"
#include "miroir/aides.hpp"
#include "miroir/faits.hpp"
#include "miroir/rest.hpp"
#include "ouvrir/ouverture.hpp"
#include "plateforme/entree_disque.hpp"
#include "service/dossier.hpp"
#include "socle/fichiers_plateforme.hpp"
#include "suivi/rangement.hpp"
#include "suivi/rangement_retenue.hpp"
#include "suivi/suivi_mac.hpp"

namespace velk::suivi_site {

namespace asio = boost::asio;
namespace fs = std::filesystem;

namespace {

// Caps how many identifiers go into one "id" filter, for files and for projects alike: 250
// identifiers make three requests, of 100, 100 and 50.
constexpr std::size_t PAR_REQUETE = 100;

// The identifiers in chunks of at most PAR_REQUETE, in the set's order.
std::vector<std::vector<std::string>> par_paquets(const std::set<std::string>& ids) {
    std::vector<std::vector<std::string>> paquets;
    for (const auto& id : ids) {
        // A new chunk is opened only when an identifier is waiting for it, so no chunk is ever
        // empty and an empty set gives no chunk at all, hence no request.
        if (paquets.empty() || paquets.back().size() == PAR_REQUETE) {
            paquets.emplace_back();
        }
        paquets.back().push_back(id);
    }
    return paquets;
}

// The file identifiers recorded at or under the folder. Only the service's identifiers: another
// text cannot name a service file and would change the filter it goes into.
std::set<std::string> fichiers_du_dossier(app::Appli& appli, const fs::path& chemin) {
    // Gathered from two records, the registry and the links between paths and files; the set
    // merges a file known to both, or recorded under several paths, so that it is asked for once.
    std::set<std::string> ids;
    const auto registre = registre::lire(appli);
    for (const auto& [cle, fiche] : registre->fichiers) {
        if (miroir::est_identifiant(fiche.fichier) &&
            chemins::commence_par(fs::path(cle), chemin)) {
            ids.insert(fiche.fichier);
        }
    }
    for (const auto& [cle, fichier] : miroir::liens_faits(appli)) {
        if (miroir::est_identifiant(fichier) && chemins::relatif(chemin, fs::path(cle))) {
            ids.insert(fichier);
        }
    }
    return ids;
}

Verification sans_reponse_du_site(app::Appli& appli, const fs::path& chemin, std::string erreur) {
    // The text is formatted for the journal before `erreur` is moved into the result; the other
    // order would log an emptied string. PasDeReponse stays distinct from RienAilleurs, so a
    // failed request is not mistaken for the answer that no file lives elsewhere.
    journal::noter(appli, fmt::format("suivi du site : « {} » gardé, le site ne dit pas où sont "
                                      "ses fichiers ({}) ; au passage suivant",
                                      chemins::texte_de(chemin), erreur));
    return PasDeReponse{std::move(erreur)};
}

// The relative place of `chemin` inside `racine`, by components, spelt as `chemin` is; nothing
// when it is not strictly inside.
std::optional<fs::path> place_relative(const fs::path& racine, const fs::path& chemin) {
    const auto base = chemins::composants(racine);
    const auto parties = chemins::composants(chemin);
    // The size test also refuses `racine` itself, which would otherwise give an empty place. With
    // "/a" as root, "/a/b/c" gives "b/c", while "/a" and "/ab" give nothing, since whole
    // components are compared and not characters.
    if (base.empty() || parties.size() <= base.size() ||
        !std::equal(base.begin(), base.end(), parties.begin())) {
        return std::nullopt;
    }
    fs::path relatif;
    for (std::size_t i = base.size(); i < parties.size(); ++i) {
        // The result is appended to the trash folder's path, where a ".." would climb back out of
        // it.
        if (parties[i] == "." || parties[i] == "..") {
            return std::nullopt;
        }
        relatif /= fs::path(std::string(parties[i]));
    }
    return relatif;
}

// The files at or under `chemin` that the service does not have as they are here: the
// registry does not know them, or knows another size or time. Names the disk follower never
// sends (system files, hidden files, empty files) do not count.
std::vector<fs::path> modifies_ici(const registre::Registre& registre, const fs::path& chemin) {
    std::vector<fs::path> gardes;
    const auto examiner = [&](const fs::path& f, const plateforme::EntreeDisque& etat) {
        // These files are not held back, so they follow their folder into the trash like any sent
        // file.
        if (etat.taille == 0 || suivi_mac::nom_a_ignorer(f)) {
            return;
        }
        const auto it = registre.fichiers.find(registre::cle_de(f));
        // Size and time must both match the record. A file recorded at 2048 bytes that still has
        // 2048 bytes but another modification time counts as changed, because the contents are not
        // compared.
        if (it == registre.fichiers.end() || it->second.taille != etat.taille ||
            it->second.modifie != etat.modifie) {
            gardes.push_back(f);
        }
    };
    // A path that no longer answers gives an empty list, as does one that is neither file nor
    // folder; the caller then goes on to the plain move, which reports its own failure.
    const auto etat = plateforme::examiner_entree(chemin);
    if (!etat) {
        return gardes;
    }
    if (etat->genre == plateforme::EntreeDisque::Genre::fichier) {
        examiner(chemin, *etat);
        return gardes;
    }
    if (etat->genre != plateforme::EntreeDisque::Genre::dossier) {
        return gardes;
    }
    // The folders still to visit wait on an explicit stack, so a deep tree does not deepen the
    // call stack. Entries that are neither folder nor file are neither entered nor judged.
    std::vector<fs::path> pile{chemin};
    while (!pile.empty()) {
        const fs::path dossier = std::move(pile.back());
        pile.pop_back();
        auto listage = inventaire::Listage::ouvrir(dossier);
        if (!listage) {
            continue; // the move-aside check has refused such a folder already
        }
        while (auto entree = listage->suivant()) {
            const fs::path sous = listage->chemin_de(*entree);
            if (entree->genre == inventaire::Genre::dossier) {
                pile.push_back(sous);
            } else if (entree->genre == inventaire::Genre::fichier) {
                // The listing serves for the kind; size and time come from this second look. A
                // file that vanished between the two is skipped.
                if (const auto e = plateforme::examiner_entree(sous)) {
                    examiner(sous, *e);
                }
            }
        }
    }
    return gardes;
}

// True when a kept file is `chemin` itself or lies below it, so for a folder it means that the
// folder cannot be moved whole.
bool garde_sous(const std::vector<fs::path>& gardes, const fs::path& chemin) {
    return std::any_of(gardes.begin(), gardes.end(),
                       [&chemin](const fs::path& g) { return chemins::commence_par(g, chemin); });
}

// Moves what `source` holds into `destination`, but for the kept files, which stay where they
// are with the folders that lead to them. Returns the number of items moved.
std::size_t ecarter_sauf(app::Appli& appli, const fs::path& source, const fs::path& destination,
                         const std::vector<fs::path>& gardes, Liens& liens) {
    std::size_t deplaces = 0;
    // Each pair is a folder to empty and its counterpart in the trash. A subtree without a kept
    // file moves in one rename; only folders leading to a kept file are opened. With A/x.wav kept,
    // A/y.wav and the whole of A/Sub move, and A stays with x.wav.
    std::vector<std::pair<fs::path, fs::path>> pile{{source, destination}};
    while (!pile.empty()) {
        const auto [de, vers] = std::move(pile.back());
        pile.pop_back();
        auto listage = inventaire::Listage::ouvrir(de);
        if (!listage) {
            continue;
        }
        // The entries are all read before the first rename, because renaming items out of a folder
        // while it is being listed can disturb the listing.
        std::vector<inventaire::Entree> entrees;
        while (auto entree = listage->suivant()) {
            entrees.push_back(std::move(*entree));
        }
        for (const auto& entree : entrees) {
            const fs::path item = listage->chemin_de(entree);
            const fs::path place = vers / fs::path(entree.nom);
            if (garde_sous(gardes, item)) {
                // A kept file is simply left; a folder holding one is queued, so that its other
                // contents can still move.
                if (entree.genre == inventaire::Genre::dossier) {
                    pile.emplace_back(item, place);
                }
                continue;
            }
            std::error_code ec;
            // Created only once there is an item to move into it, so a folder where everything is
            // kept leaves no empty twin in the trash. A failure here ends the whole walk, whereas
            // a failed rename below costs only that one item.
            fs::create_directories(vers, ec);
            if (ec) {
                journal::noter(appli, fmt::format("suivi du site : {}", ec.message()));
                return deplaces;
            }
            if (auto fait = plateforme::renommer_sans_remplacer(item, place); !fait) {
                journal::noter(appli, fmt::format("suivi du site : « {} » non écarté ({})",
                                                  chemins::texte_de(item), fait.error().message()));
                continue;
            }
            // The records follow each item right after its own rename. If a later one fails, what
            // has moved and what has stayed are both still described correctly, and the kept files
            // keep their registry entries.
            registre::oublier_sous(appli, item);
            miroir::renommer_faits(appli, item, place);
            reporter_liens(liens, item, place);
            ++deplaces;
        }
    }
    return deplaces;
}

} // namespace

// The path and the event are taken by value because the coroutine suspends at each request and
// must own them until it resumes. `appli` is a reference and has to outlive the whole wait.
asio::awaitable<Verification> verifier_garde(app::Appli& appli, dossier::AccesBase acces,
                                             fs::path chemin, EvenementProjet evenement) {
    const auto a_verifier = fichiers_du_dossier(appli, chemin);
    if (a_verifier.empty()) {
        co_return RienAilleurs{};
    }
    // When the event is about a project, that project's own files do not count as living
    // elsewhere. For any other kind of object no project is set apart.
    std::optional<std::string> projet_jete;
    if (evenement.objet == "projet") {
        projet_jete = evenement.objet_id;
    }

    // One entry for each living file row, with repeated projects kept on purpose, since the final
    // count is of files. Three rows in a living project P and two in a trashed project Q give five
    // entries, two projects to ask about, and n = 3.
    std::vector<std::string> ailleurs;
    for (const auto& paquet : par_paquets(a_verifier)) {
        auto filtre = miroir::filtre_parmi(paquet);
        if (!filtre) {
            co_return sans_reponse_du_site(appli, chemin, std::move(filtre.error()));
        }
        // Rows of files already trashed on the site are filtered out by the request itself.
        miroir::Paires paires{
            {"select", "id,project_id"}, {"id", std::move(*filtre)}, {"deleted_at", "is.null"}};
        auto lecture = dossier::requete_get(appli, acces, "files", std::move(paires));
        auto lignes = co_await std::move(lecture);
        if (!lignes) {
            co_return sans_reponse_du_site(appli, chemin, std::move(lignes.error()));
        }
        for (const auto& ligne : *lignes) {
            auto projet = json::texte(ligne, "project_id");
            if (projet && (!projet_jete || *projet_jete != *projet)) {
                ailleurs.push_back(std::move(*projet));
            }
        }
    }

    std::set<std::string> projets;
    for (const auto& p : ailleurs) {
        if (miroir::est_identifiant(p)) {
            projets.insert(p);
        }
    }
    // A file row can still be undeleted while its project is trashed, so the projects are asked
    // about as well and only the living ones are retained here.
    std::set<std::string> vivants;
    for (const auto& paquet : par_paquets(projets)) {
        auto filtre = miroir::filtre_parmi(paquet);
        if (!filtre) {
            co_return sans_reponse_du_site(appli, chemin, std::move(filtre.error()));
        }
        miroir::Paires paires{
            {"select", "id"}, {"id", std::move(*filtre)}, {"deleted_at", "is.null"}};
        auto lecture = dossier::requete_get(appli, acces, "projects", std::move(paires));
        auto lignes = co_await std::move(lecture);
        if (!lignes) {
            co_return sans_reponse_du_site(appli, chemin, std::move(lignes.error()));
        }
        for (const auto& ligne : *lignes) {
            if (auto id = json::texte(ligne, "id")) {
                vivants.insert(std::move(*id));
            }
        }
    }

    std::uint64_t n = 0;
    for (const auto& p : ailleurs) {
        n += vivants.contains(p) ? 1 : 0;
    }
    // Reached only when every request was answered: any failure has returned PasDeReponse before
    // this, so no partial count is ever given as a result.
    if (n == 0) {
        co_return RienAilleurs{};
    }
    journal::noter(appli,
                   fmt::format("suivi du site : « {} » gardé, {} de ses fichiers vivent encore sur "
                               "le site",
                               chemins::texte_de(chemin), n));
    co_return Garde{n};
}

// Only chooses a path and creates nothing. The name may be taken by the time of the move, which is
// why the caller renames without replacing instead of relying on this answer.
std::optional<fs::path> place_dans_la_corbeille(const fs::path& racine, const fs::path& chemin) {
    auto relatif = place_relative(racine, chemin);
    if (!relatif) {
        // The same folder spelt with other letter case or accents.
        if (const auto respelt = chemins::relatif(racine, chemin)) {
            relatif = place_relative(racine, *respelt);
        }
    }
    if (!relatif) {
        return std::nullopt;
    }
    // The place below the root is kept inside the trash, so items of the same name from different
    // folders do not meet: A/Kick.wav and B/Kick.wav land under separate folders.
    const fs::path destination = racine / std::string(CORBEILLE_VELK) / *relatif;
    if (!existe(destination)) {
        return destination;
    }
    const auto souche = destination.stem().string();
    const auto extension = destination.extension().string(); // "" or "." and the extension
    // The number goes before the extension: when "Kick.wav" is taken, "Kick (2).wav" is tried,
    // then "Kick (3).wav", until a free name is found.
    for (std::uint64_t n = 2;; ++n) {
        auto essai = destination.parent_path() / fmt::format("{} ({}){}", souche, n, extension);
        if (!existe(essai)) {
            return essai;
        }
    }
}

Resultat<fs::path> mettre_a_la_corbeille(app::Appli& appli, const fs::path& racine,
                                         const fs::path& chemin, Liens& liens) {
    const auto refuser = [&appli](std::string texte) -> Resultat<fs::path> {
        journal::noter(appli, fmt::format("suivi du site : {}", texte));
        return Echec(std::move(texte));
    };
    // Asked before anything is created or renamed, so a refusal leaves the disk and the records as
    // they were.
    if (auto refus = rangement::refus_de_deplacer(chemin, live::ouvert_dans(chemin),
                                                  ouvrir::touche_une_ouverture(appli, chemin))) {
        return refuser(std::move(*refus));
    }
    const auto destination = place_dans_la_corbeille(racine, chemin);
    if (!destination) {
        return refuser(
            fmt::format("« {} » n'est pas dans le dossier suivi", chemins::texte_de(chemin)));
    }
    // The places stay out of the sort of local changes until the registry has followed.
    const rangement::RetenueDe tenue_source(chemin);
    // Both holds are locals of the function, so they still stand when the records are updated at
    // the end. They are taken before the files are compared with the registry.
    const rangement::RetenueDe tenue_destination(*destination);
    // What was changed here since it was sent, or never sent, is the user's: it stays.
    const auto gardes = modifies_ici(*registre::lire(appli), chemin);
    for (const auto& garde : gardes) {
        journal::noter(appli, fmt::format("suivi du site : « {} » modifié ici depuis son envoi, "
                                          "laissé",
                                          chemins::texte_de(garde)));
    }
    if (!gardes.empty()) {
        // Happens when `chemin` is itself a changed file: nothing around it is left to move. The
        // loop above has already logged it, hence a plain Echec and not `refuser`.
        if (std::any_of(gardes.begin(), gardes.end(),
                        [&chemin](const fs::path& g) { return chemins::meme_chemin(g, chemin); })) {
            return Echec(fmt::format("« {} » modifié ici depuis son envoi, laissé",
                                     chemins::texte_de(chemin)));
        }
        // Zero means that everything was kept or that no move succeeded. Any other count is a
        // success, although `chemin` then still exists with its kept files, and the path returned
        // is where the rest went.
        if (ecarter_sauf(appli, chemin, *destination, gardes, liens) == 0) {
            return Echec(fmt::format("« {} » : rien d'autre à écarter", chemins::texte_de(chemin)));
        }
        return *destination;
    }
    std::error_code ec;
    // Only the parent is created: the rename needs it, but would fail on a destination that
    // already exists.
    fs::create_directories(destination->parent_path(), ec);
    if (ec) {
        return refuser(ec.message());
    }
    // Never over anything: a name taken since it was chosen makes the move fail.
    if (auto fait = plateforme::renommer_sans_remplacer(chemin, *destination); !fait) {
        return refuser(fmt::format("« {} » non écarté ({})", chemins::texte_de(chemin),
                                   fait.error().message()));
    }
    // Done only after the rename succeeded, so a refused move leaves the registry, the facts and
    // the links pointing at the place where the item still is.
    registre::oublier_sous(appli, chemin);
    miroir::renommer_faits(appli, chemin, *destination);
    reporter_liens(liens, chemin, *destination);
    return *destination;
}

} // namespace velk::suivi_site
