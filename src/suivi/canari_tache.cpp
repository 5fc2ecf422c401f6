// The daily comparison of disk and service: for every project folder of the mirrored
// activities, files and bytes here against files and bytes of the project's current versions on
// the service.

#include "suivi/canari.hpp"

#include <algorithm>
#include <chrono>
#include <map>
#include <set>
#include <utility>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "activites/activite.hpp"
#include "etat/chemins.hpp"
#include "etat/disque.hpp"
#include "etat/inventaire.hpp"
#include "etat/journal.hpp"
#include "etat/json.hpp"
#include "etat/registre.hpp"
#include "etat/temps.hpp"
#include "etat/texte.hpp"
#include "miroir/aides.hpp"
#include "miroir/etat_miroir.hpp"
#include "miroir/parcours.hpp"
#include "miroir/rest.hpp"
#include "noyau/appli.hpp"
#include "plateforme/coquille.hpp"
#include "rendus/rendu.hpp"
#include "service/dossier.hpp"
#include "socle/horloge_asio.hpp"
#include "suivi/rangement_passe.hpp"

namespace velk::canari {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

constexpr std::uint64_t JOUR = 86'400;
// Serves as the request's limit, the step of the offset and the test for the last page, so the
// three agree. The service must be able to return this many rows at once: a page cut shorter would
// pass for the last.
constexpr std::size_t PAGE = 1000;

// A report carrying the failure, with what the tidying step found.
Bilan echec(std::string org, std::string erreur, std::uint64_t ecarts_de_place) {
    // The lists and the count of identical projects stay at their defaults, so an activity that
    // fails midway reports none of the folders it had already compared.
    Bilan b;
    b.quand = temps::maintenant();
    b.org = std::move(org);
    b.erreur = std::move(erreur);
    b.ecarts_de_place = ecarts_de_place;
    return b;
}

// The size of a row's current version (version 1 when it names none): that version's
// "size_bytes", 0 when it has none that reads or the row lists no such version.
std::uint64_t taille_courante(const nlohmann::json& ligne) {
    const auto courante = json::entier_positif(ligne, "current_version").value_or(1);
    const auto& versions = json::membre(ligne, "file_versions");
    if (!versions.is_array()) {
        return 0;
    }
    for (const auto& v : versions) {
        // An entry without a readable number gives an empty optional, which equals no number, and
        // is passed over. With current version 3 and sizes 10, 20 and 30 for versions 1 to 3, the
        // result is 30.
        if (json::entier_positif(v, "version_no") == courante) {
            return json::entier_positif(v, "size_bytes").value_or(0);
        }
    }
    return 0;
}

// The project's live files on the service, read page by page.
asio::awaitable<Resultat<Compte>> compte_du_site(app::Appli& appli, dossier::AccesBase acces,
                                                 std::string projet) {
    auto egal = miroir::filtre_egal(projet);
    if (!egal) {
        co_return Echec(std::move(egal.error()));
    }
    Compte compte;
    // 2500 rows are read at offsets 0, 1000 and 2000, and the 500 rows of the third page end the
    // loop. Exactly 2000 rows cost a third, empty page. Without the fixed order by id, rows could
    // be skipped or repeated between pages.
    for (std::size_t decalage = 0;; decalage += PAGE) {
        miroir::Paires paires{{"select", "id,current_version,file_versions(version_no,size_bytes)"},
                              {"project_id", *egal},
                              {"deleted_at", "is.null"},
                              {"order", "id"},
                              {"limit", std::to_string(PAGE)},
                              {"offset", std::to_string(decalage)}};
        auto lecture = dossier::requete_get(appli, acces, "files", std::move(paires));
        auto page = co_await std::move(lecture);
        if (!page) {
            co_return Echec(std::move(page.error()));
        }
        for (const auto& ligne : *page) {
            ++compte.fichiers;
            compte.octets += taille_courante(ligne);
        }
        if (page->size() < PAGE) {
            co_return compte;
        }
    }
}

// The entries of the root's "En cours" whose names begin "_Exports ", the folder's letter case
// aside: a user or another system may have spelt it otherwise.
std::vector<fs::path> dossiers_d_exports(const fs::path& racine) {
    std::vector<fs::path> exports;
    auto racine_listee = inventaire::Listage::ouvrir(racine);
    if (!racine_listee) {
        return exports;
    }
    while (auto entree = racine_listee->suivant()) {
        // The search goes on after a match: where the file system tells letter cases apart,
        // several such folders may stand side by side.
        if (texte::minuscules(texte::utf8_lossy(entree->nom)) != "en cours") {
            continue;
        }
        auto en_cours = inventaire::Listage::ouvrir(racine_listee->chemin_de(*entree));
        if (!en_cours) {
            continue;
        }
        while (auto e = en_cours->suivant()) {
            // Unlike the folder's name above, this prefix must match in its exact letter case.
            if (texte::utf8_lossy(e->nom).starts_with("_Exports ")) {
                exports.push_back(en_cours->chemin_de(*e));
            }
        }
    }
    return exports;
}

// The project folders in which the mirror's walk finds at least one file, in path order.
std::vector<fs::path> dossiers_de_projets(app::Appli& appli, const fs::path& racine) {
    const auto sous = miroir::projets_sous_racine(appli, racine);
    const auto parcours = miroir::parcourir(racine, sous.projets, sous.au_dessus);
    std::vector<fs::path> dossiers;
    for (const auto& f : parcours.fichiers) {
        // The file's own name, then each of its folders inside the project folder.
        fs::path projet = f.chemin.parent_path();
        // For /r/A/P/x/y/f.txt with subfolders x and y, the parent is /r/A/P/x/y and two steps up
        // give /r/A/P.
        for (std::size_t i = 0; i < f.sous_dossiers.size(); ++i) {
            projet = projet.parent_path();
        }
        dossiers.push_back(std::move(projet));
    }
    // Each file gave its project folder once, so a folder of several files is there several times;
    // unique only drops neighbours, hence the sort first.
    std::sort(dossiers.begin(), dossiers.end(),
              [](const fs::path& a, const fs::path& b) { return chemins::comparer(a, b) < 0; });
    dossiers.erase(std::unique(dossiers.begin(), dossiers.end(),
                               [](const fs::path& a, const fs::path& b) {
                                   return chemins::meme_chemin(a, b);
                               }),
                   dossiers.end());
    return dossiers;
}

// Tidying first: a dry pass, and the proposal when folders are out of place. Gives the number of
// project folders the pass would move.
asio::awaitable<std::uint64_t> ranger_d_abord(app::Appli& appli, std::string org, fs::path racine) {
    auto passe = rangement::ranger(appli, org, racine, std::nullopt, true);
    auto bilan = co_await std::move(passe);
    // A failed dry pass does not stop the comparison; it only reports no folder out of place.
    if (!bilan) {
        co_return 0;
    }
    // Folders to trash also call for the proposal, though only the moves are returned: 0 moves and
    // 3 to trash propose and give 0.
    if (bilan->deplaces + bilan->jetes != 0) {
        auto proposition = rangement::proposer(appli, std::move(org), std::move(racine));
        auto propose = co_await std::move(proposition);
        if (!propose) {
            journal::noter(appli, fmt::format("canari : rangement reporté ({})", propose.error()));
        }
    }
    co_return bilan->deplaces;
}

// Control runs from the dry tidying through the access and the list of deleted projects to the
// folders, one by one. A failure to get the access or to read the service ends it with echec.
asio::awaitable<Bilan> comparer_activite(app::Appli& appli, miroir::EtatMiroir etat) {
    const fs::path racine(etat.racine);
    // Runs before the access is asked for, so that its count also reaches the reports of a
    // failure.
    auto rangement = ranger_d_abord(appli, etat.org, racine);
    const std::uint64_t de_place = co_await std::move(rangement);

    auto session = dossier::session_et_cle(appli, "Le contrôle se refera");
    auto acces = co_await std::move(session);
    if (!acces) {
        co_return echec(etat.org, std::move(acces.error()), de_place);
    }
    const auto registre = registre::lire(appli);

    // Only an identifier of the service's form goes into the filter.
    auto egal = miroir::filtre_egal(etat.org);
    if (!egal) {
        co_return echec(etat.org, std::move(egal.error()), de_place);
    }
    // Asks for the deleted projects, not the live ones: the registry may still link a folder to
    // one of them.
    miroir::Paires paires{{"select", "id"}, {"org_id", *egal}, {"deleted_at", "not.is.null"}};
    auto lecture = dossier::lire_toutes_les_pages(appli, *acces, "projects", std::move(paires));
    auto supprimes_lus = co_await std::move(lecture);
    if (!supprimes_lus) {
        co_return echec(etat.org, std::move(supprimes_lus.error()), de_place);
    }
    std::set<std::string, std::less<>> supprimes;
    for (const auto& ligne : *supprimes_lus) {
        if (auto id = json::texte(ligne, "id")) {
            supprimes.insert(std::move(*id));
        }
    }

    const auto exports = dossiers_d_exports(racine);
    // Keeps each project's count, so that two folders linked to one project cost a single reading
    // of the service.
    std::map<std::string, Compte, std::less<>> comptes_site;
    Bilan bilan;
    bilan.org = etat.org;
    bilan.ecarts_de_place = de_place;
    for (const auto& dossier : dossiers_de_projets(appli, racine)) {
        const std::string texte = registre::cle_de(dossier);
        std::optional<std::string> projet;
        // A folder linked to a deleted project is treated as one without a project.
        if (const auto it = registre->projets.find(texte);
            it != registre->projets.end() && !supprimes.contains(it->second)) {
            projet = it->second;
        }
        Compte disque = compter(dossier);
        // What the export folders hold under the project folder's name is added to the disk's side
        // of the comparison. A project folder of 10 files with 2 more in one export folder counts
        // 12.
        if (dossier.has_filename()) {
            const fs::path nom(
                rendu::sans_separateurs(texte::utf8_lossy(dossier.filename().native())));
            for (const auto& e : exports) {
                const auto en_plus = compter(e / nom);
                disque.fichiers += en_plus.fichiers;
                disque.octets += en_plus.octets;
            }
        }
        if (!projet) {
            bilan.sans_projet.push_back(texte);
            continue;
        }
        auto trouve = comptes_site.find(*projet);
        if (trouve == comptes_site.end()) {
            auto lecture_site = compte_du_site(appli, *acces, *projet);
            auto site = co_await std::move(lecture_site);
            if (!site) {
                co_return echec(etat.org, std::move(site.error()), de_place);
            }
            trouve = comptes_site.emplace(*projet, *site).first;
        }
        // Totals alone are compared, files and bytes, not names or contents.
        if (trouve->second == disque) {
            ++bilan.identiques;
        } else {
            bilan.ecarts.push_back(Ecart{texte, *projet, disque, trouve->second});
        }
    }
    bilan.quand = temps::maintenant();
    co_return bilan;
}

void publier(app::Appli& appli, const Bilan& bilan) {
    // Without a data folder the file is skipped, but the journal and the shell still get the
    // sentence.
    if (const auto chemin = chemin_bilan(appli)) {
        // Through a temporary file, so that a reader never meets a short report.
        (void)disque::ecrire_suivi(appli, "canari", *chemin, ecrire_bilan(bilan));
    }
    const std::string phrase = pas_pu_se_faire(bilan);
    journal::noter(appli, "canari : " + phrase);
    if (bilan.erreur) {
        journal::noter(appli, "canari : " + *bilan.erreur);
    }
    for (const auto& e : bilan.ecarts) {
        journal::noter(appli, fmt::format("canari : écart « {} » disque {} site {}", e.dossier,
                                          texte_compte(e.disque), texte_compte(e.site)));
    }
    (void)appli.coquille().emettre("canari", json::litteral_script(phrase));
}

} // namespace

// A failure report counts like another, since passer dates it too: the next try also waits a day.
// An age of exactly 86,400 seconds is not yet due, 86,401 is.
bool est_due(const std::optional<Bilan>& dernier, std::uint64_t maintenant) {
    if (!dernier) {
        return true;
    }
    // A report dated in the future, after the clock was set back, has age 0; the unsigned
    // subtraction would otherwise wrap to a huge age.
    const std::uint64_t age = maintenant > dernier->quand ? maintenant - dernier->quand : 0;
    return age > JOUR;
}

bool suivie(app::Appli& appli, const miroir::EtatMiroir& etat) {
    // An active mirror is enough. Otherwise its root must be the very folder followed for the same
    // activity.
    if (etat.actif) {
        return true;
    }
    const auto suivi = activite::dossier_suivi(appli, etat.org);
    return suivi && chemins::meme_chemin(*suivi, fs::path(etat.racine));
}

// Merges the activities' reports into one, which alone is published. Every mirror state is
// compared, even one that suivie would turn down: tache asks only that one of them pass.
asio::awaitable<Bilan> passer(app::Appli& appli) {
    Bilan fusion;
    std::vector<std::string> orgs;
    for (auto& etat : miroir::etats(appli)) {
        // Taken before `etat` is moved into the comparison.
        orgs.push_back(etat.org);
        auto comparaison = comparer_activite(appli, std::move(etat));
        auto b = co_await std::move(comparaison);
        fusion.identiques += b.identiques;
        fusion.ecarts_de_place += b.ecarts_de_place;
        std::move(b.ecarts.begin(), b.ecarts.end(), std::back_inserter(fusion.ecarts));
        std::move(b.sans_projet.begin(), b.sans_projet.end(),
                  std::back_inserter(fusion.sans_projet));
        // The first failure is kept and later ones are dropped, but the remaining activities are
        // still compared and their counts added.
        if (!fusion.erreur && b.erreur) {
            fusion.erreur = std::move(b.erreur);
        }
    }
    fusion.quand = temps::maintenant();
    fusion.org = fmt::format("{}", fmt::join(orgs, ","));
    publier(appli, fusion);
    co_return fusion;
}

asio::awaitable<void> tache(app::Appli& appli) {
    co_await socle::horloge::dormir(60s);
    for (;;) {
        // The report is read back from disk at each turn, so the daily rhythm survives a restart.
        if (est_due(lire_bilan(appli), temps::maintenant())) {
            const auto etats = miroir::etats(appli);
            // With nothing followed no report is written, so the question comes back at the next
            // turn, ten minutes later.
            if (std::any_of(etats.begin(), etats.end(),
                            [&appli](const auto& e) { return suivie(appli, e); })) {
                auto passe = passer(appli);
                (void)co_await std::move(passe);
            }
        }
        co_await socle::horloge::dormir(600s);
    }
}

} // namespace velk::canari
