// The storage saver's pass: quarantines that end, idle projects chosen and moved (after one dry
// run on a new computer), requests served, and its timed task.

#include "bibliotheque/stockage_passe.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <set>

#include <nlohmann/json.hpp>

#include "bibliotheque/racine.hpp"
#include "bibliotheque/stockage_collecte.hpp"
#include "etat/chemins.hpp"
#include "etat/disque.hpp"
#include "etat/journal.hpp"
#include "etat/json.hpp"
#include "etat/registre.hpp"
#include "etat/temps.hpp"
#include "miroir/lignes_jsonl.hpp"
#include "miroir/rest.hpp"
#include "noyau/appli.hpp"
#include "socle/horloge_asio.hpp"
#include "socle/runtime.hpp"

namespace velk::stockage {

namespace fs = std::filesystem;

namespace {

// The one storage pass or library freeing of the application at a time.
struct TourDePasse {
    socle::MutexAsync mutex;
};

constexpr auto PREMIER_DELAI = std::chrono::seconds(600);
constexpr auto PERIODE = std::chrono::seconds(21'600);

// Decimal megabytes, rounded down, used for journal texts: 2,999,999 bytes show as 2 and anything
// below 1,000,000 as 0.
std::uint64_t mo(std::uint64_t octets) {
    return octets / 1'000'000;
}

// A quarantine folder the pass may erase: a real folder (not a link) below "liberes", reached
// without "." or ".." on the way, so that no line of the file can point the erasure elsewhere.
bool quarantaine_sure(const fs::path& vers, const fs::path& liberes) {
    // The quarantine root itself is refused as well: erasing it would take every quarantine at
    // once.
    if (!vers.is_absolute() || !chemins::commence_par(vers, liberes) ||
        chemins::meme_chemin(vers, liberes)) {
        return false;
    }
    // A matching beginning is not enough: "liberes/../x" starts with the root and still leads out
    // of it.
    for (const auto composant : chemins::composants(vers)) {
        if (composant == "." || composant == "..") {
            return false;
        }
    }
    // symlink_status looks at the entry itself, so a link to a folder has the type symlink and
    // fails here. An entry that is missing or cannot be examined fails too, which is why the error
    // code is not read.
    std::error_code erreur;
    return fs::symlink_status(vers, erreur).type() == fs::file_type::directory;
}

// Stage 1: the quarantines over a day old whose files the service still holds are erased.
boost::asio::awaitable<std::uint64_t> finir_quarantaines(app::Appli& appli) {
    const auto liberes = chemins::fichier_donnees_sans_creer(appli, DOSSIER_QUARANTAINE);
    const auto journal_liberes = chemins::fichier_donnees_sans_creer(appli, FICHIER_LIBERES);
    if (!liberes || !journal_liberes) {
        co_return 0;
    }
    // Erasing depends on what the service answers, so without a context every quarantine waits for
    // a later pass.
    auto contexte = co_await miroir::contexte_rest(appli);
    if (!contexte) {
        co_return 0;
    }
    const auto lecture = disque::lire_fichier(*journal_liberes);
    const std::string texte = lecture.issue == disque::Lecture::Issue::lu ? lecture.octets : "";
    std::uint64_t liberes_octets = 0;
    // Each expired quarantine is judged on its own: one that is refused, incomplete or fails to
    // erase is passed over and the next ones still get their turn.
    for (const auto& echu : liberes_echus(texte, temps::maintenant())) {
        if (!quarantaine_sure(echu.vers, *liberes)) {
            continue;
        }
        // One service file registered at two paths is listed twice; only distinct ones count.
        const std::set<std::string> distincts(echu.fichiers.begin(), echu.fichiers.end());
        const std::vector<std::string> ids(distincts.begin(), distincts.end());
        // One batch without an answer is enough to keep the folder, even if all the other batches
        // come back complete.
        bool tout_repondu = true;
        std::set<std::string> vivants;
        for (const auto& lot : lots(ids)) {
            auto filtre = miroir::filtre_parmi(lot);
            if (!filtre) {
                tout_repondu = false;
                continue;
            }
            miroir::Paires paires{{"select", "id,deleted_at"}, {"id", std::move(*filtre)}};
            std::string table = "files";
            auto lignes =
                co_await miroir::lire_table(*contexte, std::move(table), std::move(paires));
            if (!lignes) {
                tout_repondu = false;
                continue;
            }
            for (const auto& ligne : *lignes) {
                auto id = json::texte(ligne, "id");
                // Only an identifier that was asked for and whose row is not marked deleted is
                // counted. This keeps vivants a subset of distincts, which the size comparison
                // below relies on.
                if (id && distincts.contains(*id) && json::membre(ligne, "deleted_at").is_null()) {
                    vivants.insert(std::move(*id));
                }
            }
        }
        const std::string vers = chemins::texte_de(echu.vers);
        // As vivants holds nothing outside distincts, equal sizes mean equal sets. With files a,
        // a, b listed, distincts has 2; if the service has deleted b, vivants has 1 and the folder
        // stays.
        if (!tout_repondu || vivants.size() != distincts.size()) {
            journal::noter(appli, fmt::format("stockage : « {} » reste en quarantaine (le site ne "
                                              "tient plus tous ses fichiers, ou n'a pas répondu)",
                                              vers));
            continue;
        }
        // Measured before the erasure, as nothing is left to measure after it.
        const std::uint64_t taille = taille_arbre(echu.vers);
        std::error_code erreur;
        // remove_all takes links away as links, never what they point to.
        fs::remove_all(echu.vers, erreur);
        if (erreur) {
            continue; // tried again at the next pass
        }
        liberes_octets += taille;
        // The erasure is recorded in the same file the expired quarantines are read from, and only
        // once remove_all has succeeded.
        nlohmann::json ligne = {{"efface", chemins::texte_fidele(echu.vers.native())},
                                {"octets", taille},
                                {"quand", temps::maintenant()}};
        // The indent of -1 keeps the object on one line, as a file of one object per line needs;
        // the replace handler stops dump from throwing on a path that is not valid UTF-8.
        const auto ajout = miroir::ajouter_ligne(
            *journal_liberes,
            ligne.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + "\n");
        disque::suivre_ecriture(appli, "stockage", *journal_liberes, ajout);
    }
    co_return liberes_octets;
}

// The requested identifiers of "stockage-commande.json"; nothing when the file is absent or
// cannot be read (it is then left alone), an empty list when it reads as asking nothing.
std::optional<std::vector<std::string>> lire_commande(const fs::path& chemin) {
    const auto lecture = disque::lire_fichier(chemin);
    if (lecture.issue != disque::Lecture::Issue::lu) {
        return std::nullopt;
    }
    std::vector<std::string> ids;
    const auto valeur = json::lire_souple(lecture.octets);
    const auto& projets = json::membre(valeur, "projets");
    // An entry that is not a string is skipped, and a value without a "projets" array gives an
    // empty list, after which passer removes the file.
    if (projets.is_array()) {
        for (const auto& p : projets) {
            if (p.is_string()) {
                ids.push_back(p.get<std::string>());
            }
        }
    }
    return ids;
}

// Looks first in the inventory, then in the registry for a folder the inventory does not have. The
// registry may name folders that lie outside the library or are gone, so only an existing
// directory below the root is taken; without a root the registry is not consulted.
std::optional<fs::path> dossier_demande(const std::vector<ProjetLocal>& projets,
                                        const registre::Registre& registre,
                                        const std::optional<fs::path>& racine,
                                        const std::string& id) {
    for (const auto& p : projets) {
        if (p.projet == id) {
            return fs::path(p.dossier);
        }
    }
    if (!racine) {
        return std::nullopt;
    }
    for (const auto& [dossier, projet] : registre.projets) {
        std::error_code erreur;
        if (projet == id && chemins::commence_par(dossier, *racine) &&
            fs::is_directory(dossier, erreur)) {
            return fs::path(dossier);
        }
    }
    return std::nullopt;
}

} // namespace

std::optional<nlohmann::json> ligne_dossier(const std::vector<ProjetLocal>& projets,
                                            std::size_t& position,
                                            const std::set<std::string>& choisis) {
    while (position < projets.size()) {
        // The position moves past the entry before the test, so the next call resumes after it.
        // With projects A, B, C and A, C chosen, the calls give A (position 1), C (position 3),
        // then nothing.
        const auto& p = projets[position++];
        if (choisis.contains(p.projet)) {
            return nlohmann::json{
                {"dossier", p.dossier}, {"octets", p.octets}, {"dernier", p.dernier}};
        }
    }
    return std::nullopt;
}

nlohmann::json collecter_projets(const std::vector<ProjetLocal>& projets,
                                 const std::set<std::string>& choisis) {
    // Begins as an array so that an empty choice is written as [] rather than null.
    nlohmann::json tableau = nlohmann::json::array();
    std::size_t position = 0;
    while (auto ligne = ligne_dossier(projets, position, choisis)) {
        tableau.push_back(std::move(*ligne));
    }
    return tableau;
}

// The mutex lives in the application's state, so callers with the same appli wait for one another;
// the turn lasts as long as the returned permit is kept.
boost::asio::awaitable<socle::Permis> tour_de_passe(app::Appli& appli) {
    co_return co_await appli.etat<TourDePasse>().mutex.verrouiller();
}

// Works in a fixed order under one permit: expired quarantines, inventory and choice, the dry run
// if it is due, the chosen moves, then the requests. A project that cannot move costs only a
// journal line and the loop goes on.
boost::asio::awaitable<Bilan> passer(app::Appli& appli, bool demande) {
    // Two passes over the same projects would each move or restore what the other changed.
    const socle::Permis tour = co_await tour_de_passe(appli);
    Bilan bilan;
    const std::uint64_t rendus = co_await finir_quarantaines(appli);
    // Taken before the inventory and handed to each move as `depuis`: a project opened while the
    // inventory or an earlier move was running is then seen as in use and stays.
    const std::uint64_t pris = temps::maintenant();

    const Reglages reglages = lire_reglages(appli);
    std::vector<ProjetLocal> projets;
    try {
        auto lister = [&appli] { return inventaire(appli); };
        // The inventory runs on the blocking pool. If it throws, projets stays empty: no idle
        // project is moved, but requests can still find their folder through the registry.
        projets = co_await socle::bloquant(std::move(lister));
    } catch (const std::exception& e) {
        journal::noter(appli, fmt::format("stockage : inventaire impossible ({})", e.what()));
    }
    const auto choisis = choisir(projets, reglages, temps::maintenant());

    const auto premier = chemins::fichier_donnees_sans_creer(appli, FICHIER_PREMIER_PASSAGE);
    std::error_code erreur;
    // The report file doubles as the mark that the dry run took place: while it is absent, a timed
    // pass only reports. If writing it fails, the next timed pass is a dry run again.
    if (!demande && premier && !fs::exists(*premier, erreur)) {
        const auto rapport =
            collecter_projets(projets, std::set<std::string>(choisis.begin(), choisis.end()));
        const auto dossiers = dossiers_listes(rapport);
        journal::noter(appli,
                       dossiers.empty()
                           ? fmt::format("stockage, à blanc : aucun des {} projet(s) ne "
                                         "repasserait en ligne seulement, rien ne bouge ce coup-ci",
                                         projets.size())
                           : fmt::format("stockage, à blanc : {} projet(s) sur {} repasseraient en "
                                         "ligne seulement ({} Mo), rien ne bouge ce coup-ci : {}",
                                         rapport.size(), projets.size(), mo(somme_octets(rapport)),
                                         fmt::join(dossiers, " ; ")));
        if (chemins::fichier_donnees(appli, FICHIER_PREMIER_PASSAGE)) {
            const auto ecrit = disque::ecrire_atomique(
                *premier, rapport.dump(2, ' ', false, nlohmann::json::error_handler_t::replace));
            disque::suivre_ecriture(appli, "stockage", *premier, ecrit);
        }
        // Ends the pass with zero counts, before any move and before the request file is read;
        // that file waits for the next pass.
        co_return Bilan{};
    }

    for (const auto& id : choisis) {
        const auto projet = std::ranges::find(projets, id, &ProjetLocal::projet);
        if (projet == projets.end()) {
            continue;
        }
        const std::string dossier = chemins::texte_de(fs::path(projet->dossier));
        auto issue = co_await repasser_en_ligne(appli, id, fs::path(projet->dossier), pris);
        if (issue) {
            bilan.projets += 1;
            bilan.octets += issue->octets;
            journal::noter(appli, fmt::format("stockage : « {} » repasse en ligne seulement ({} "
                                              "fichiers identiques sur VELK, {} Mo, en quarantaine "
                                              "un jour)",
                                              dossier, issue->fichiers, mo(issue->octets)));
        } else {
            journal::noter(appli, fmt::format("stockage : « {} » reste sur ce poste ({})", dossier,
                                              issue.error()));
        }
    }

    // Requests are served even with the saver switched off.
    if (const auto commande = chemins::fichier_donnees_sans_creer(appli, FICHIER_COMMANDE)) {
        if (const auto demandes = lire_commande(*commande)) {
            const auto racine = bibliotheque::racine();
            const registre::Instantane registre = registre::lire(appli);
            std::vector<std::string> gardes;
            for (const auto& id : *demandes) {
                const auto dossier = dossier_demande(projets, *registre, racine, id);
                if (!dossier) {
                    journal::noter(
                        appli, fmt::format("stockage, demande : {} sans dossier sur ce poste", id));
                    // Not added to gardes: with no folder here there is nothing to retry, so the
                    // request is dropped.
                    continue;
                }
                const std::string texte = chemins::texte_de(*dossier);
                auto issue = co_await repasser_en_ligne(appli, id, *dossier, pris);
                if (issue) {
                    bilan.projets += 1;
                    bilan.octets += issue->octets;
                    journal::noter(appli,
                                   fmt::format("stockage, demande : « {} » repasse en ligne "
                                               "seulement ({} fichiers identiques sur VELK, {} Mo, "
                                               "en quarantaine un jour)",
                                               texte, issue->fichiers, mo(issue->octets)));
                } else {
                    journal::noter(appli,
                                   fmt::format("stockage, demande : « {} » reste sur ce poste ({})",
                                               texte, issue.error()));
                    gardes.push_back(id);
                }
            }
            // Only refused requests are written back, for the next pass to retry. If A has no
            // folder, B moves and C is open in a program, the file becomes {"projets":["C"]}; had
            // C moved too, the file would be removed.
            if (!gardes.empty()) {
                const nlohmann::json reste = {{"projets", gardes}};
                const auto ecrit = disque::ecrire_atomique(
                    *commande,
                    reste.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
                disque::suivre_ecriture(appli, "stockage", *commande, ecrit);
            } else {
                fs::remove(*commande, erreur);
                disque::suivre_ecriture(appli, "stockage", *commande, erreur);
            }
        }
    }

    // The two figures differ in kind: a project just moved still takes its space in the
    // quarantine, so only rendus, from the quarantines erased at the start, counts as given back
    // to the disk.
    if (bilan.projets > 0 || rendus > 0) {
        journal::noter(appli, fmt::format("stockage : {} projet(s) en ligne seulement ({} Mo), {} "
                                          "Mo rendus au disque",
                                          bilan.projets, mo(bilan.octets), mo(rendus)));
    }
    co_return bilan;
}

} // namespace velk::stockage

namespace velk::main {

boost::asio::awaitable<void> stockage_periodique(app::Appli& appli) {
    co_await socle::horloge::dormir(stockage::PREMIER_DELAI);
    for (;;) {
        co_await stockage::passer(appli, false);
        co_await socle::horloge::dormir(stockage::PERIODE);
    }
}

} // namespace velk::main
