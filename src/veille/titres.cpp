/*
 * Renames service projects whose title still equals their folder name when the title key of that
 * name differs. A run stops early if the marker exists, then walks the registered folders in
 * order, discarding on local grounds first, then reading the project and its activity's titles,
 * and renaming last. Titles are fetched once per activity and kept up to date in memory as renames
 * succeed, so later folders are checked against earlier renames. The marker ends the job for good,
 * so it is withheld when an activity's titles could not be read or the session was lost.
 */
#include "veille/titres.hpp"

#include <chrono>
#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <system_error>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "etat/chemins.hpp"
#include "etat/disque.hpp"
#include "etat/journal.hpp"
#include "etat/registre.hpp"
#include "etat/texte.hpp"
#include "miroir/rest.hpp"
#include "service/session.hpp"
#include "socle/horloge.hpp"
#include "socle/horloge_asio.hpp"
#include "socle/resultat.hpp"
#include "veille/importation.hpp"

namespace velk::titres {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using nlohmann::json;

namespace {

using namespace std::chrono_literals;
constexpr auto PREMIERE_ATTENTE = 240s;
// A page shorter than this is taken for the last one, so it must not exceed the number of rows the
// service gives in one reply.
constexpr std::size_t PAGE = 1000;

// Tally of one run. The two lists and the count go into the marker; either flag prevents it from
// being written.
struct Bilan {
    std::uint64_t renommes = 0;
    std::vector<std::string> conflits;
    std::vector<std::string> ignores;
    bool activite_illisible = false;
    bool session_perdue = false; // a rename failed on an expired session
};

// A database access that stays valid for the next request: a fresh one when the one in hand has
// under a minute left (the old one is kept when none can be had).
constexpr std::int64_t MARGE_CONTEXTE = 60;

// A missing key, null or any value that is not text gives "", so a project with a null `org_id` is
// handled as one without activity.
std::string texte_ou_vide(const json& ligne, const char* cle) {
    const auto it = ligne.find(cle);
    return it != ligne.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// The comparison keys of the activity's live titles, page by page; the failure's text otherwise.
// A project without activity has no other title to meet.
asio::awaitable<Resultat<std::set<std::string>>> titres_de_l_activite(miroir::ContexteRest contexte,
                                                                      std::string org) {
    std::set<std::string> cles;
    if (org.empty()) {
        co_return cles;
    }
    auto filtre = miroir::filtre_egal(org);
    if (!filtre) {
        co_return Echec(std::move(filtre.error()));
    }
    // With 2300 titles the offsets are 0, 1000 and 2000, and the last page of 300 ends the loop;
    // with exactly 2000 a third, empty page ends it. The fixed order by id keeps rows from being
    // repeated or skipped between pages.
    for (std::size_t lus = 0;;) {
        miroir::Paires paires{{"select", "title"},
                              {"org_id", *filtre},
                              {"deleted_at", "is.null"},
                              {"order", "id"},
                              {"limit", std::to_string(PAGE)},
                              {"offset", std::to_string(lus)}};
        auto lecture = miroir::lire_table(contexte, "projects", std::move(paires));
        auto page = co_await std::move(lecture);
        if (!page) {
            co_return Echec(std::move(page.error()));
        }
        for (const auto& ligne : *page) {
            const auto titre = ligne.find("title");
            if (titre != ligne.end() && titre->is_string()) {
                cles.insert(texte::cle_nom(titre->get<std::string>()));
            }
        }
        lus += page->size();
        if (page->size() < PAGE) {
            co_return cles;
        }
    }
}

} // namespace

asio::awaitable<void> nettoyer(app::Appli& appli) {
    co_await socle::horloge::dormir(PREMIERE_ATTENTE);
    co_await nettoyer_sans_attendre(appli);
}

asio::awaitable<void> nettoyer_sans_attendre(app::Appli& appli) {
    const auto marqueur = chemins::fichier_donnees(appli, MARQUEUR);
    if (!marqueur) {
        co_return;
    }
    std::error_code ec;
    // The link itself is tested, so even a dangling one counts as the marker. A status that cannot
    // be read counts as no marker, and the run goes on.
    if (fs::exists(fs::symlink_status(*marqueur, ec))) {
        co_return;
    }
    auto prise = miroir::contexte_rest(appli);
    auto contexte = co_await std::move(prise);
    if (!contexte) {
        co_return;
    }
    // In path order, so that of two folders cleaning to one title the same one wins every run.
    const auto registre = registre::lire(appli);
    const std::map<std::string, std::string> projets(registre->projets.begin(),
                                                     registre->projets.end());

    Bilan bilan;
    std::map<std::string, std::set<std::string>> titres_par_activite;
    for (const auto& [dossier, projet] : projets) {
        // Taken again for each folder, because the requests of earlier ones take time. With
        // `expire` at 1000, a clock at 940 leaves 60 s and keeps the access; at 941 it is renewed.
        const auto maintenant_s = std::chrono::duration_cast<std::chrono::seconds>(
                                      socle::horloge::mur().time_since_epoch())
                                      .count();
        if (contexte->expire - maintenant_s < MARGE_CONTEXTE) {
            auto renouveau = miroir::contexte_rest(appli);
            if (auto neuf = co_await std::move(renouveau)) {
                contexte = std::move(neuf);
            }
        }
        const auto nom = chemins::nom_fichier(fs::path(dossier));
        const auto nouveau = importation::cle_de_titre(nom);
        const std::string nom_rogne(texte::rogner(nom));
        // Nothing to strip from this folder name, so it is passed over before any read of its
        // project. The trimmed name goes through `texte::composer` first, so a difference that
        // this call removes does not count as a change.
        if (nouveau == texte::composer(nom_rogne)) {
            continue;
        }

        auto filtre = miroir::filtre_egal(projet);
        if (!filtre) {
            bilan.ignores.push_back(nom);
            continue;
        }
        auto lecture = miroir::lire_table(*contexte, "projects",
                                          {{"select", "id,title,org_id"}, {"id", *filtre}});
        const auto lignes = co_await std::move(lecture);
        if (!lignes) {
            // A project that cannot be read is listed as ignored but sets no flag, so it does not
            // hold back the marker.
            bilan.ignores.push_back(nom);
            continue;
        }
        if (lignes->empty()) {
            continue;
        }
        const auto titre = texte_ou_vide(lignes->front(), "title");
        const auto org = texte_ou_vide(lignes->front(), "org_id");

        // One listing serves all projects of an activity. A failed listing is not kept, so the
        // next project of that activity asks again.
        auto titres = titres_par_activite.find(org);
        if (titres == titres_par_activite.end()) {
            auto lecture_titres = titres_de_l_activite(*contexte, org);
            auto lues = co_await std::move(lecture_titres);
            if (!lues) {
                bilan.ignores.push_back(
                    fmt::format("{} : titres de l'activité illisibles ({})", nom, lues.error()));
                bilan.activite_illisible = true;
                continue;
            }
            titres = titres_par_activite.emplace(org, std::move(*lues)).first;
        }

        // Compared exactly with the trimmed folder name: a title that differs from it in any way
        // is left alone and not counted.
        if (titre != nom_rogne) {
            continue;
        }
        const auto cle = texte::cle_nom(nouveau);
        if (titres->second.contains(cle)) {
            bilan.conflits.push_back(fmt::format(
                "« {} » : le titre sans « Project » existe déjà dans l'activité, gardé tel quel",
                titre));
            continue;
        }
        auto appel = miroir::rpc(*contexte, "renommer_projet",
                                 json{{"p_project", projet}, {"p_titre", nouveau}});
        const auto renomme = co_await std::move(appel);
        if (!renomme) {
            bilan.ignores.push_back(fmt::format("{} : {}", nom, renomme.error()));
            if (session::est_session_expiree(renomme.error()) ||
                session::est_refus_401(renomme.error())) {
                bilan.session_perdue = true; // worth another run once signed in again
            }
            continue;
        }
        // Makes the new title count for the folders that follow: if "/a/Chant Project" has just
        // become "Chant", "/b/Chant Project" in the same activity is then a conflict instead of a
        // second "Chant".
        titres->second.insert(cle);
        ++bilan.renommes;
    }

    if (!bilan.activite_illisible && !bilan.session_perdue) {
        // Folder names may hold bytes that are not valid UTF-8, on which `dump` throws by default;
        // the replace handler writes a substitute character instead.
        const json contenu{
            {"conflits", bilan.conflits}, {"ignores", bilan.ignores}, {"renommes", bilan.renommes}};
        // The next start runs the pass again when the marker could not be written.
        (void)disque::ecrire_suivi(appli, "titres", *marqueur,
                                   contenu.dump(-1, ' ', false, json::error_handler_t::replace));
    }
    // Written even when the marker was withheld. Folders passed over without a change are in none
    // of the three counts.
    journal::noter(appli, fmt::format("titres : {} projet(s) renommé(s) sans « Project » ; {} "
                                      "conflit(s), {} ignoré(s)",
                                      bilan.renommes, bilan.conflits.size(), bilan.ignores.size()));
}

} // namespace velk::titres
