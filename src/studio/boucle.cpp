// The studio loop and its one-time control of the studio's folders.

#include "studio/passage.hpp"

#include <chrono>
#include <limits>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "etat/journal.hpp"
#include "miroir/rest.hpp"
#include "noyau/appli.hpp"
#include "socle/horloge_asio.hpp"
#include "studio/studio.hpp"
#include "studio/studio_collecte.hpp"

namespace velk::studio {

namespace asio = boost::asio;
using namespace std::chrono_literals;

namespace {

// Compares the folder of each filed project with the studio's own folders. Gives the number of
// projects checked when all are inside, the largest size_t as a marker when at least one is
// outside, and an error when the identifier, the context or either table cannot be had.
asio::awaitable<Resultat<std::size_t>> controle(app::Appli& appli) {
    // Both reads are limited to the studio's organisation by this filter, so without an identifier
    // the control stops before asking for anything.
    auto filtre = miroir::filtre_egal(appli.reglages().studio_org);
    if (!filtre) {
        co_return Echec(std::string(SANS_IDENTIFIANT));
    }
    auto contexte = co_await miroir::contexte_rest(appli);
    if (!contexte) {
        co_return Echec(std::move(contexte.error()));
    }
    auto lecture_dossiers = miroir::lire_table_entiere(*contexte, "project_folders",
                                                       {{"select", "id"}, {"org_id", *filtre}});
    auto dossiers = co_await std::move(lecture_dossiers);
    if (!dossiers) {
        co_return Echec(std::move(dossiers.error()));
    }
    // Deleted folders count too: a project in one of them is still the studio's.
    std::unordered_set<std::string> du_studio;
    for (const auto& ligne : *dossiers) {
        // A row without a text identifier is skipped; a project filed in that folder would then
        // count as outside.
        if (const auto id = ligne.find("id"); id != ligne.end() && id->is_string()) {
            du_studio.insert(id->get<std::string>());
        }
    }
    // Only projects that are not deleted and that sit in a folder: one without a folder cannot be
    // in the wrong one.
    auto lecture_projets = miroir::lire_table_entiere(*contexte, "projects",
                                                      {{"select", "title,folder_id"},
                                                       {"org_id", *filtre},
                                                       {"deleted_at", "is.null"},
                                                       {"folder_id", "not.is.null"}});
    auto projets = co_await std::move(lecture_projets);
    if (!projets) {
        co_return Echec(std::move(projets.error()));
    }
    const auto lignes = lignes_titre_dossier(*projets);
    const auto dehors = projets_hors_studio(lignes, du_studio);
    for (const auto& p : dehors) {
        journal::noter(
            appli, fmt::format("studio : ALERTE « {} » est rangé dans un dossier hors du studio "
                               "({})",
                               p.title, p.folder_id.value_or("")));
    }
    // The marker tells the caller that the alerts are already in the journal, so that it does not
    // add the line saying all is well.
    co_return dehors.empty() ? lignes.size() : std::numeric_limits<std::size_t>::max();
}

} // namespace

// Keeps the order of `projets`; an empty result means that no project is outside `dossiers`.
std::vector<ProjetStudio> projets_hors_studio(const std::vector<ProjetStudio>& projets,
                                              const std::unordered_set<std::string>& dossiers) {
    std::vector<ProjetStudio> dehors;
    for (const auto& p : projets) {
        if (auto hors = miroir::paires_hors_ensemble(dossiers, p)) {
            dehors.push_back(std::move(*hors));
        }
    }
    return dehors;
}

// Writes one line for a failure or for a clean result, and nothing for the marker, since controle
// has already noted one alert per project. A failure ends here and does not stop the loop.
asio::awaitable<void> controler_dossiers(app::Appli& appli) {
    const auto issue = co_await controle(appli);
    if (!issue) {
        journal::noter(
            appli, fmt::format("studio : contrôle des dossiers impossible ({})", issue.error()));
    } else if (*issue != std::numeric_limits<std::size_t>::max()) {
        journal::noter(appli, fmt::format("studio : contrôle des dossiers, {} projets rangés, tous "
                                          "dans les dossiers du studio",
                                          *issue));
    }
}

// The largest count stands for "without end": at ten minutes of sleep a turn it is not reached.
asio::awaitable<void> boucle(app::Appli& appli) {
    co_await boucle(appli, std::numeric_limits<std::size_t>::max());
}

// Waits a minute, runs the control once, waits three more minutes, then makes `tours` passes. With
// `tours` at 0 only the control runs. The control needs a readable configuration but not `actif`.
asio::awaitable<void> boucle(app::Appli& appli, std::size_t tours) {
    co_await socle::horloge::dormir(60s);
    // Without a state file now, no control in this run, even once one is placed.
    if (lire_config(appli)) {
        co_await controler_dossiers(appli);
    }
    co_await socle::horloge::dormir(180s);
    for (std::size_t tour = 0; tour < tours; ++tour) {
        // Read again on each turn, so switching `actif` on or off takes effect at the next turn
        // without a restart.
        if (const auto config = lire_config(appli); config && config->actif) {
            const auto issue = co_await passage(appli);
            if (!issue) {
                journal::noter(
                    appli, fmt::format("studio : pause ({}), reprise dans 10 min", issue.error()));
            }
        }
        // Slept after a success, a failure or an inactive turn alike, which keeps the "10 min" of
        // the message true. The pause starts once the pass is over, so two passes of this loop do
        // not overlap.
        co_await socle::horloge::dormir(600s);
    }
}

} // namespace velk::studio
