// The catch-up of linked projects and the table of files waiting for upload.

#include "miroir/rattrapage.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <atomic>

#include "activites/activite.hpp"
#include "envois/envois_file.hpp"
#include "etat/chemins.hpp"
#include "etat/journal.hpp"
#include "etat/registre.hpp"
#include "miroir/englobante.hpp"
#include "miroir/etat_miroir.hpp"
#include "miroir/marques.hpp"
#include "miroir/non_montes.hpp"
#include "miroir/raisons.hpp"
#include "ouvrir/montee.hpp"
#include "socle/horloge_asio.hpp"
#include "socle/systeme.hpp"
#include "veille/reglages.hpp"

namespace velk::miroir {

namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// Clears the catch-up's mark on every way out of a pass, a throw or a cancellation included.
class GardeRattrapage {
public:
    // The constructor sets nothing: `rattraper` takes the mark itself and builds the guard only
    // once it holds it, so a refused call cannot clear the mark of the running one.
    GardeRattrapage() = default;
    ~GardeRattrapage() { rattrapage_en_cours.store(false); }
    GardeRattrapage(const GardeRattrapage&) = delete;
    GardeRattrapage& operator=(const GardeRattrapage&) = delete;
};

// The waiting files of one linked folder, handed to the uploads in a single call.
struct Groupe {
    std::string dossier;
    std::string projet;
    std::vector<fs::path> chemins;
};

// The list of a group after its uploads, from fresh views of the journal and the registry.
std::vector<FichierEnAttente> encore_en_attente(app::Appli& appli, const Groupe& groupe) {
    const auto registre = registre::lire(appli);
    const auto journal = index_faits(appli);
    std::vector<FichierEnAttente> liste;
    for (const auto& chemin : groupe.chemins) {
        if (auto reste = reste_a_monter(journal, *registre, chemin)) {
            liste.push_back(std::move(*reste));
        }
    }
    return liste;
}

// Replaces the project's whole list; an empty one removes the key, so the project disappears from
// `echecs_en_json` instead of showing zero files.
void poser_en_attente(const std::string& projet, std::vector<FichierEnAttente> liste) {
    const std::scoped_lock verrou(EN_ATTENTE.verrou);
    if (liste.empty()) {
        EN_ATTENTE.projets.erase(projet);
    } else {
        EN_ATTENTE.projets.insert_or_assign(projet, std::move(liste));
    }
}

// One activity: gives the number of files handed to the uploads.
boost::asio::awaitable<std::uint64_t>
rattraper_activite(app::Appli& appli, EtatMiroir etat,
                   std::optional<std::vector<std::string>> projets) {
    const fs::path racine(etat.racine);
    // A state whose root is no longer the followed folder is left alone, with neither uploads nor
    // report.
    const auto suivi = activite::dossier_suivi(appli, etat.org);
    if (!suivi || !chemins::meme_chemin(*suivi, racine)) {
        co_return 0;
    }
    {
        // Runs before `import_auto` is asked about each project below. Its result is dropped, so
        // the pass goes on whatever it gives.
        auto lecture = reglages::lire_activite(appli, etat.org);
        (void)co_await std::move(lecture);
    }

    // Called once to find the files and again after uploads, recomputing the projects under the
    // root each time.
    const auto parcourir_racine = [&] {
        const auto sous = projets_sous_racine(appli, racine);
        return parcourir(racine, sous.projets, sous.au_dessus).fichiers;
    };
    auto fichiers = parcourir_racine();

    const auto registre = registre::lire(appli);
    const auto index_registre = index_du_registre(*registre);
    const auto journal = index_faits(appli);

    std::map<std::pair<std::string, std::string>, Groupe> groupes;
    std::size_t dans_les_groupes = 0;
    std::int32_t hors = 0;
    for (const auto& fichier : fichiers) {
        if (!a_monter(journal, index_registre, fichier)) {
            continue;
        }
        const auto englobante = entree_englobante(registre->projets, fichier.chemin);
        if (!englobante) {
            // Counted before the project filter, so these files weigh on the ceiling and appear in
            // the journal line even when the caller asked for certain projects only.
            ++hors;
            continue;
        }
        const auto& [dossier, projet] = *englobante;
        if (!reglages::import_auto(projet) ||
            (projets && std::ranges::find(*projets, projet) == projets->end())) {
            continue;
        }
        // The ordered map makes the groups go up by folder, then by project.
        auto& groupe = groupes[{dossier, projet}];
        groupe.dossier = dossier;
        groupe.projet = projet;
        groupe.chemins.push_back(fichier.chemin);
        ++dans_les_groupes;
    }

    // Both counts enter the ceiling: 450 grouped files and 60 outside make 510, above 500, so
    // nothing goes up and the final report is skipped too. Exactly 500 still passes.
    const std::size_t n = dans_les_groupes + static_cast<std::size_t>(hors);
    std::uint64_t remis = 0;
    if (n > PLAFOND_RATTRAPAGE) {
        journal::noter(appli, fmt::format("rattrapage {} : {} fichiers à monter d'un coup, au-delà "
                                          "de {} : rien n'est monté, à vérifier",
                                          etat.org, n, PLAFOND_RATTRAPAGE));
        co_return 0;
    }
    if (n > 0) {
        journal::noter(
            appli,
            fmt::format("rattrapage : {} fichier(s) à monter dans {} projet(s){}", dans_les_groupes,
                        groupes.size(),
                        hors > 0
                            ? fmt::format(", {} hors d'un projet relié (laissés à la montée)", hors)
                            : std::string()));

        if (!groupes.empty()) {
            const auto precedents = lire_echecs(appli);
            // Every group is put in the table before the first upload, so projects late in the
            // order show as waiting from the start. A file that failed before shows its old
            // reason, shortened: "Refus (413) [POST ..." becomes "pas monté : Refus (413)".
            for (const auto& [cle, groupe] : groupes) {
                std::vector<FichierEnAttente> liste;
                for (const auto& chemin : groupe.chemins) {
                    auto texte = chemins::texte_de(chemin);
                    const auto p = precedents.find(chemin.native());
                    liste.push_back(
                        {std::move(texte),
                         p == precedents.end()
                             ? std::string(RAISON_A_MONTER)
                             : fmt::format("pas monté : {}", raison_courte(p->second.raison))});
                }
                poser_en_attente(groupe.projet, std::move(liste));
            }
        }

        for (const auto& [cle, groupe] : groupes) {
            // The suspension is looked at only between groups, every five seconds; this loop does
            // not interrupt a group already handed over.
            while (envois::SUSPENDUS.load()) {
                co_await socle::horloge::dormir(std::chrono::seconds(5));
            }
            // Added before the upload, so the total counts files handed over, whatever became of
            // them.
            remis += groupe.chemins.size();
            auto montee = ouvrir::monter_fichier(groupe.chemins, appli, groupe.projet,
                                                 fs::path(groupe.dossier));
            (void)co_await std::move(montee);
            // The upload's own result is ignored: what still waits is decided by comparing the
            // files on disk with the journal and registry read anew.
            poser_en_attente(groupe.projet, encore_en_attente(appli, groupe));
        }
        // The uploads may have taken long, so the report gets a new walk; when nothing was
        // waiting, the first one serves.
        fichiers = parcourir_racine();
    }

    auto rapport = rapport_non_montes(appli, std::move(fichiers), racine, std::move(projets));
    co_await std::move(rapport);
    co_return remis;
}

} // namespace

// Gives the registry the same shape as the journal's index, so that `a_monter` can take both.
IndexFaits index_du_registre(const registre::Registre& registre) {
    IndexFaits index;
    index.reserve(registre.fichiers.size());
    for (const auto& [chemin, fiche] : registre.fichiers) {
        index.emplace(chemin, std::pair{fiche.taille, fiche.modifie});
    }
    return index;
}

json echecs_en_json() {
    json sortie = json::object();
    // Held while the whole object is built, so each "n" agrees with its list even if a catch-up
    // replaces lists meanwhile.
    const std::scoped_lock verrou(EN_ATTENTE.verrou);
    for (const auto& [projet, liste] : EN_ATTENTE.projets) {
        json fichiers = json::array();
        for (const auto& f : liste) {
            fichiers.push_back({{"chemin", f.chemin}, {"raison", f.raison}});
        }
        sortie[projet] = {{"fichiers", std::move(fichiers)}, {"n", liste.size()}};
    }
    return sortie;
}

std::optional<FichierEnAttente> reste_a_monter(const IndexFaits& journal,
                                               const registre::Registre& registre,
                                               const fs::path& chemin) {
    auto texte = chemins::texte_de(chemin);
    const auto fiche = plateforme::examiner(chemin);
    if (!fiche) {
        return std::nullopt;
    }
    const auto taille = fiche->taille;
    // A negative time counts as 0; cast directly, -1 would become the largest 64-bit value.
    const auto modifie =
        fiche->modifie < 0 ? std::uint64_t{0} : static_cast<std::uint64_t>(fiche->modifie);
    // Size and time must both match: a file recorded as (1200, 50) and now (1200, 60) still waits.
    // A match in either the journal or the registry is enough to drop it.
    if (const auto f = journal.find(registre::cle_de(chemin));
        f != journal.end() && f->second == std::pair{taille, modifie}) {
        return std::nullopt;
    }
    if (const auto f = registre.fichiers.find(registre::cle_de(chemin));
        f != registre.fichiers.end() && f->second.taille == taille &&
        f->second.modifie == modifie) {
        return std::nullopt;
    }
    return FichierEnAttente{std::move(texte), std::string(RAISON_PAS_MONTE)};
}

boost::asio::awaitable<std::uint64_t> rattraper(app::Appli& appli,
                                                std::optional<std::vector<std::string>> projets) {
    // The exchange tests and sets the mark in one step, so of two simultaneous calls only one goes
    // on.
    if (rattrapage_en_cours.exchange(true)) {
        co_return 0;
    }
    const GardeRattrapage garde;
    // Checked with the guard already in place, so this return also frees the mark for the next
    // catch-up.
    if (miroir_en_cours.load()) {
        co_return 0;
    }
    std::uint64_t remis = 0;
    for (auto& etat : etats(appli)) {
        // Activities go one after another; each takes its own state but a copy of `projets`, which
        // the next one needs.
        auto activite = rattraper_activite(appli, std::move(etat), projets);
        remis += co_await std::move(activite);
    }
    co_return remis;
}

} // namespace velk::miroir
