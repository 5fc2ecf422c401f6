/*
 * Frees local disk space by handing the files of long-unused linked projects back to the cloud.
 * The pass first gathers what can make a project busy, namely the open Live document, recent sets
 * and pending uploads, then walks each mirrored root's linked projects and keeps those last used
 * before a limit. The candidates of all roots are merged and sorted together, and their files are
 * compared with the service before being given back. One tally runs through the comparisons and
 * ends in the journal.
 */
#include "miroir/nuage.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <iterator>
#include <system_error>
#include <unordered_set>

#include "activites/activite.hpp"
#include "envois/envois.hpp"
#include "etat/chemins.hpp"
#include "etat/journal.hpp"
#include "etat/registre.hpp"
#include "miroir/aides.hpp"
#include "miroir/boucle.hpp"
#include "miroir/etat_miroir.hpp"
#include "miroir/garde.hpp"
#include "miroir/journaux.hpp"
#include "miroir/noms_ignores.hpp"
#include "miroir/rattrapage.hpp"
#include "miroir/versions_distantes.hpp"
#include "noyau/appli.hpp"
#include "socle/fichiers_plateforme.hpp"
#include "socle/horloge.hpp"
#include "socle/systeme.hpp"

namespace velk::miroir {

namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;

constexpr std::uint64_t SECONDES_PAR_JOUR = 86'400;

std::uint64_t secondes_maintenant() {
    const auto s =
        std::chrono::duration_cast<std::chrono::seconds>(socle::horloge::mur().time_since_epoch())
            .count();
    return s > 0 ? static_cast<std::uint64_t>(s) : 0;
}

std::uint64_t limite_des(std::uint64_t jours) {
    const auto maintenant = secondes_maintenant();
    // Dividing first keeps the product below from overflowing and the difference from wrapping.
    // With the clock at 1,000,000 the quotient is 11: 11 days give 49,600, while 12 days give 0, a
    // limit under which no project counts as idle.
    if (jours > maintenant / SECONDES_PAR_JOUR) {
        return 0;
    }
    return maintenant - jours * SECONDES_PAR_JOUR;
}

bool est_imbrique(const fs::path& dossier, const std::vector<fs::path>& imbriques) {
    return std::ranges::any_of(imbriques,
                               [&](const fs::path& p) { return chemins::meme_chemin(dossier, p); });
}

// The project folder's files, links neither followed nor listed, nested projects cut out whole.
// Every regular file's time counts for the last use, even under a name that is not listed.
void parcourir_projet(const fs::path& dossier, const std::vector<fs::path>& imbriques,
                      ProjetInactif& projet) {
    std::vector<fs::path> entrees;
    std::error_code erreur;
    fs::directory_iterator liste(dossier, erreur);
    // A folder that cannot be opened, or an error midway, ends the loop; the entries read so far
    // are still walked.
    for (auto it = liste; !erreur && it != fs::directory_iterator(); it.increment(erreur)) {
        entrees.push_back(it->path());
    }
    // Name order, so that the files of a project are given back in the same order every time.
    std::ranges::sort(entrees);
    for (const auto& chemin : entrees) {
        const auto info = plateforme::examiner(chemin, plateforme::Liens::non_suivis);
        if (!info) {
            continue;
        }
        if (info->dossier()) {
            if (!est_imbrique(chemin, imbriques)) {
                parcourir_projet(chemin, imbriques, projet);
            }
            continue;
        }
        if (!info->fichier() || est_imbrique(chemin, imbriques)) {
            continue;
        }
        // Times at or before 1970 are left out: the cast would turn a negative one into a huge
        // last use that keeps the project for ever.
        if (info->modifie > 0) {
            projet.dernier_usage =
                std::max(projet.dernier_usage, static_cast<std::uint64_t>(info->modifie));
        }
        if (nom_a_ignorer(chemin.filename().native())) {
            continue;
        }
        projet.fichiers.push_back({chemin, info->taille});
    }
}

std::uint64_t taille_totale(const ProjetInactif& p) {
    std::uint64_t total = 0;
    for (const auto& f : p.fichiers) {
        total += f.taille;
    }
    return total;
}

bool projet_occupe(const ContexteSelection& contexte, const fs::path& dossier,
                   const std::string& projet) {
    if (const auto* ouvert = std::get_if<live::Ouvert>(&contexte.live);
        ouvert != nullptr && live::chemin_sous(fs::path(ouvert->chemin), dossier)) {
        return true;
    }
    return contexte.projets_occupes.contains(projet);
}

// Service file identifiers by local path: the mirror journal's links, then the registry's.
std::unordered_map<std::string, std::string> identifiants(app::Appli& appli,
                                                          const registre::Registre& registre) {
    std::unordered_map<std::string, std::string> ids;
    for (auto& [chemin, fichier] : liens_faits(appli)) {
        // An entry whose identifier is empty or "vide" is left out, so the file has none unless
        // the registry gives one.
        if (!fichier.empty() && fichier != "vide") {
            ids.insert_or_assign(std::move(chemin), std::move(fichier));
        }
    }
    for (const auto& [chemin, fiche] : registre.fichiers) {
        // Coming second, the registry wins: a path with one identifier in the mirror journal and
        // another here keeps this one.
        ids.insert_or_assign(chemin, fiche.fichier);
    }
    return ids;
}

// Projects that uploads may still change: files waiting in the mirror's table, or an entry of
// the upload queue or a direct deposit that is not over.
std::set<std::string> projets_occupes(app::Appli& appli) {
    std::set<std::string> occupes;
    {
        std::lock_guard verrou(EN_ATTENTE.verrou);
        for (const auto& [projet, _] : EN_ATTENTE.projets) {
            occupes.insert(projet);
        }
    }
    for (const auto& tache : envois::toutes_les_taches(appli)) {
        using envois::EtatTache;
        if (tache.etat != EtatTache::fait && tache.etat != EtatTache::echec) {
            occupes.insert(tache.projet);
        }
    }
    return occupes;
}

// The candidate's files identical to their service version, given back in order.
asio::awaitable<void> comparer(ContexteRest contexte,
                               const std::unordered_map<std::string, std::string>& ids,
                               const ProjetInactif& projet, RenduAuNuage& rendu) {
    // The reference parameters must outlive every suspension; the caller keeps them in its own
    // frame and awaits to the end. A file without a usable identifier is left out and so stays
    // local.
    std::vector<AComparer> connus;
    for (const auto& f : projet.fichiers) {
        // Identifiers come from local files: only a service identifier goes into the filter.
        if (const auto id = ids.find(f.chemin.string());
            id != ids.end() && est_identifiant(id->second)) {
            connus.push_back({f.chemin, f.taille, id->second});
        }
    }
    auto comparaison = identiques(std::move(contexte), connus);
    const auto egaux = co_await std::move(comparaison);
    // The result holds positions in `connus`, not in the project's file list, which may be longer:
    // with files A, B, C and no identifier for B, position 1 is C.
    for (const auto i : egaux) {
        if (plateforme::rendre_au_nuage(connus[i].chemin)) {
            ++rendu.fichiers;
            rendu.octets += connus[i].taille;
        }
    }
}

} // namespace

std::vector<ProjetInactif>
projets_inactifs(const fs::path& racine, const std::unordered_map<std::string, std::string>& lies,
                 const ContexteSelection& contexte) {
    std::vector<std::pair<fs::path, std::string>> projets;
    for (const auto& [dossier, projet] : lies) {
        if (chemins::relatif_a(racine, fs::path(dossier))) {
            projets.emplace_back(dossier, projet);
        }
    }
    // Deepest first; the registry's map has no order of its own, the folders' text gives one.
    std::ranges::sort(projets, [](const auto& a, const auto& b) {
        const auto na = chemins::composants(a.first).size();
        const auto nb = chemins::composants(b.first).size();
        return na != nb ? na > nb : a.first < b.first;
    });
    std::vector<ProjetInactif> candidats;
    // When it cannot be known which document is open, no project is taken at all.
    if (std::holds_alternative<live::Inconnu>(contexte.live)) {
        return candidats;
    }
    for (const auto& [dossier, projet] : projets) {
        if (projet_occupe(contexte, dossier, projet)) {
            continue;
        }
        std::vector<fs::path> imbriques;
        // The search runs over all linked projects of the root, busy ones included, so a busy
        // inner project stays out of its parent's files. The walk of /R/A gets /R/A/B as nested,
        // while that of /R/A/B gets none.
        for (const auto& [autre, _] : projets) {
            if (chemins::commence_par(autre, dossier) && !chemins::meme_chemin(autre, dossier)) {
                imbriques.push_back(autre);
            }
        }
        ProjetInactif candidat{dossier, projet, 0, {}};
        parcourir_projet(dossier, imbriques, candidat);
        for (const auto& set : contexte.sets_recents) {
            // The last use is the later of the newest file time and the newest recent set under
            // the folder: file times up to 500 and a set at 900 give 900.
            if (live::chemin_sous(fs::path(set.chemin), dossier)) {
                candidat.dernier_usage =
                    std::max(candidat.dernier_usage, static_cast<std::uint64_t>(set.quand));
            }
        }
        // A use exactly at the limit still keeps the project. A last use left at 0, with no file
        // time or set found, is below any limit except 0.
        if (candidat.dernier_usage >= contexte.limite || candidat.fichiers.empty() ||
            est_garde_sur_le_mac(dossier)) {
            continue;
        }
        candidats.push_back(std::move(candidat));
    }
    return candidats;
}

void ordonner(std::vector<ProjetInactif>& projets) {
    std::vector<std::pair<std::uint64_t, std::size_t>> cles; // (total size, original place)
    for (std::size_t i = 0; i < projets.size(); ++i) {
        cles.emplace_back(taille_totale(projets[i]), i);
    }
    // Uses and sizes (10, 5), (10, 8), (3, 1) come out as (3, 1), (10, 8), (10, 5). The stable
    // sort leaves full ties in their incoming order.
    std::ranges::stable_sort(cles, [&projets](const auto& a, const auto& b) {
        const auto ua = projets[a.second].dernier_usage;
        const auto ub = projets[b.second].dernier_usage;
        return ua != ub ? ua < ub : a.first > b.first;
    });
    std::vector<ProjetInactif> tries;
    tries.reserve(projets.size());
    for (const auto& [_, i] : cles) {
        tries.push_back(std::move(projets[i]));
    }
    projets = std::move(tries);
}

asio::awaitable<RenduAuNuage> rendre_au_nuage(app::Appli& appli, std::uint64_t jours,
                                              bool arret_au_plancher) {
    RenduAuNuage rendu;
    // Without a way to give files back, selecting idle projects would read them whole for
    // nothing every six hours.
    if (!plateforme::nuage_rendable()) {
        co_return rendu;
    }
    ContexteSelection selection;
    selection.limite = limite_des(jours);
    auto demande = contexte_rest(appli);
    auto contexte = co_await std::move(demande);
    if (!contexte) {
        co_return rendu;
    }
    const auto registre = registre::lire(appli);
    const auto ids = identifiants(appli, *registre);
    selection.sets_recents = derniers_sets_live();
    selection.live = live::document_en_cours();
    selection.projets_occupes = projets_occupes(appli);

    std::vector<ProjetInactif> candidats;
    for (const auto& etat : etats(appli)) {
        const auto suivi = activite::dossier_suivi(appli, etat.org);
        if (!suivi || !chemins::meme_chemin(*suivi, fs::path(etat.racine))) {
            continue;
        }
        auto projets = projets_inactifs(fs::path(etat.racine), registre->projets, selection);
        std::ranges::move(projets, std::back_inserter(candidats));
    }
    // Each root's list arrives in folder order; without this sort the floor could be reached on
    // the first root while an older project of another one waits.
    ordonner(candidats);

    for (const auto& candidat : candidats) {
        // Free space is read again before each project, so a started one is gone through whole
        // even if the floor is passed midway.
        if (arret_au_plancher && chemins::place_libre() >= PLANCHER_PLACE) {
            break;
        }
        auto comparaison = comparer(*contexte, ids, candidat, rendu);
        co_await std::move(comparaison);
    }
    // Nothing is noted when no file was given back. The message's megabytes are whole ones of
    // 1,000,000 bytes: 2,900,000 shows as 2, while the exact count is passed on below.
    if (rendu.fichiers > 0) {
        journal::noter(appli,
                       fmt::format("place : {} fichier(s) de projets sans usage depuis {} j, "
                                   "identiques sur VELK, rendus au nuage ({} Mo libérés)",
                                   rendu.fichiers, jours, rendu.octets / 1'000'000));
        ajouter_place_liberee(appli, rendu.octets);
    }
    co_return rendu;
}

} // namespace velk::miroir
