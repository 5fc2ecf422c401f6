// Integration of project folders made outside the library, once nothing uses them.

#include "bibliotheque/menage.hpp"

#include <chrono>
#include <map>
#include <mutex>
#include <optional>
#include <system_error>

#include <fmt/format.h>

#include "bibliotheque/bibliotheque_montee.hpp"
#include "bibliotheque/bibliotheque_place.hpp"
#include "etat/chemins.hpp"
#include "etat/dossier_vide.hpp"
#include "etat/journal.hpp"
#include "etat/registre.hpp"
#include "live/live.hpp"
#include "noyau/appli.hpp"
#include "ouvrir/ouverture.hpp"
#include "socle/fichiers_plateforme.hpp"
#include "socle/horloge_asio.hpp"
#include "suivi/rangement.hpp"
#include "suivi/suivi_mac.hpp"

namespace velk::bibliotheque {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// Outcome of one table entry, read by `passe_integration`: `faite` takes the entry out of the
// table, `en_attente` leaves it silently for a later pass, `refusee` leaves it and may be logged
// with `motif`. A default-built Issue means done.
struct Issue {
    IssueIntegration genre = IssueIntegration::faite;
    std::string motif;
    bool une_fois = false; // a refusal that stays as long as the folder does: said once per run
};

Issue refus(std::string motif) {
    return {IssueIntegration::refusee, std::move(motif)};
}

// Looks at the entry itself, so a link with a missing target still counts as present. A status
// that cannot be read counts as absent.
bool existe(const fs::path& chemin) {
    std::error_code ec;
    return fs::symlink_status(chemin, ec).type() != fs::file_type::not_found && !ec;
}

// The nearest folder at or above `chemin` that exists.
std::optional<fs::path> ancetre_existant(fs::path chemin) {
    // Climbs one level per turn: for "/a/b/c" where only "/a" exists, the result is "/a". A link
    // is not taken as a folder, even when it points to one. The parent test ends the climb at the
    // root, which is its own parent.
    for (;;) {
        std::error_code ec;
        if (fs::is_directory(fs::symlink_status(chemin, ec))) {
            return chemin;
        }
        if (!chemin.has_relative_path() || chemin.parent_path() == chemin) {
            return std::nullopt;
        }
        chemin = chemin.parent_path();
    }
}

// The refusals already said in this run, by folder: the pass comes back every minute.
struct RefusDits {
    // Held for each reading or change of `motifs`, and never across a `co_await`.
    std::mutex verrou;
    std::map<std::string, std::string> motifs;
};

boost::asio::awaitable<Issue> integrer_entree(app::Appli& appli, const live::EtatLive& etat,
                                              std::string projet, std::string octets) {
    const fs::path source(octets);
    const std::string texte = chemins::texte_de(source);
    std::error_code ec;
    // A folder that is gone counts as done, so its entry leaves the table instead of coming back
    // at each pass.
    if (!fs::is_directory(source, ec)) {
        journal::noter(appli,
                       fmt::format("bibliothèque : « {} » n'existe plus, rien à intégrer", texte));
        co_return Issue{};
    }
    // Still in use: nothing is touched or logged, and the next pass asks again.
    if (live::ouvert_dans(etat, source) || ouvrir::touche_une_ouverture(appli, source)) {
        co_return Issue{IssueIntegration::en_attente, {}};
    }
    fs::path cible;
    // An existing link decides the target; only an unlinked project has its place worked out with
    // the service.
    if (auto lie = dossier_lie(appli, projet)) {
        cible = std::move(*lie);
    } else {
        auto place = co_await place_verifiee(appli, projet);
        if (!place) {
            co_return refus(place.error());
        }
        cible = std::move(*place);
    }
    // A folder already lying at its place skips every check and the move, and is only linked and
    // uploaded below.
    if (!chemins::meme_chemin(source, cible)) {
        const std::string texte_cible = chemins::texte_de(cible);
        // A rename cannot cross disks, and the folder is not copied: it stays, said plainly.
        if (const auto ancetre = ancetre_existant(cible)) {
            // Only a definite "other disk" refuses. When the answer is unknown the work goes on,
            // and a move that fails gives its own reason.
            if (const auto meme = plateforme::meme_volume(source, *ancetre); meme && !*meme) {
                auto issue = refus(fmt::format("il est sur un autre disque que sa place « {} » : "
                                               "il reste où il est",
                                               texte_cible));
                issue.une_fois = true;
                co_return issue;
            }
        }
        if (!ouvrir::dossier_vide(cible)) {
            co_return refus(fmt::format(
                "sa place « {} » est déjà prise : les deux sont gardés, à trancher", texte_cible));
        }
        const auto registre = registre::lire(appli);
        // Asked before anything is trashed or moved, so that a refusal here leaves both folders as
        // they were.
        if (auto libre = ouvrir::dossier_deja_lie(cible, projet, registre->projets, true); !libre) {
            co_return refus(libre.error());
        }
        // The empty folder has to free the name before the source can take it.
        if (existe(cible)) {
            if (auto jete = rangement::vers_la_corbeille(cible); !jete) {
                co_return refus(jete.error());
            }
        }
        // A failure returns before the linking below, so neither record comes to point at a place
        // the folder never reached.
        if (auto deplace = rangement::deplacer_et_noter(appli, source, cible); !deplace) {
            co_return refus(
                fmt::format("déplacement vers « {} » : {}", texte_cible, deplace.error()));
        }
        journal::noter(
            appli, fmt::format("bibliothèque : « {} » est maintenant « {} »", texte, texte_cible));
    }
    // Both records are set only now that the folder lies at `cible`; the steps after this work
    // from that path.
    registre::lier_dossier(appli, cible, projet);
    relier(appli, projet, cible);
    // From now on the project's renames, moves and deletions are followed where it lies.
    suivi_mac::suivre_bibliotheque(appli);
    {
        auto retrait = retirer_anciennes_copies(appli, projet, cible, false);
        co_await std::move(retrait);
    }
    {
        auto montee = monter_dossier(cible, appli, projet);
        co_await std::move(montee);
    }
    // `monter_dossier` returns no result, so the entry is done once the folder is placed and
    // linked, whatever became of each upload.
    co_return Issue{};
}

} // namespace

// Takes the entries one after the other and gathers the finished ones, which leave the table in a
// single write at the end. An entry that waits or is refused stays for the next pass.
boost::asio::awaitable<void> passe_integration(app::Appli& appli) {
    const auto table = lire_integrations(appli);
    if (table.empty()) {
        co_return;
    }
    // What the other programs hold open, looked at once for the whole pass.
    const live::EtatLive etat = live::etat_live();
    // Kept by `appli`, not by this call, so what was said in one pass is still known in the next.
    auto& dits = appli.etat<RefusDits>();
    Integrations faites;
    for (const auto& [projet, dossier] : table) {
        auto traitement = integrer_entree(appli, etat, projet, dossier);
        auto issue = co_await std::move(traitement);
        bool dire = issue.genre == IssueIntegration::refusee;
        if (issue.une_fois) {
            std::lock_guard verrou(dits.verrou);
            // A lasting refusal is logged the first time and again only if its reason changes: the
            // same text on the second pass stays silent, a different target in the text is said
            // once more.
            auto [place, nouveau] = dits.motifs.try_emplace(dossier, issue.motif);
            dire = nouveau || place->second != issue.motif;
            place->second = issue.motif;
        }
        if (issue.genre == IssueIntegration::faite) {
            faites.emplace(projet, dossier);
        } else if (dire) {
            journal::noter(appli, fmt::format("bibliothèque : « {} » pas intégré ({})",
                                              chemins::texte_de(fs::path(dossier)), issue.motif));
        }
    }
    if (faites.empty()) {
        co_return;
    }
    // If this write fails, the entries come back at the next pass; a source that was moved is then
    // no longer a folder and ends as done at once.
    if (auto ecrit = retirer_integrations(appli, faites); !ecrit) {
        journal::noter(appli, fmt::format("bibliothèque : {}", ecrit.error()));
    }
}

// Never returns by itself. The 60 seconds start when a pass has ended, so two passes of this loop
// cannot overlap.
boost::asio::awaitable<void> integrer(app::Appli& appli) {
    for (;;) {
        co_await passe_integration(appli);
        co_await socle::horloge::dormir(60s);
    }
}

} // namespace velk::bibliotheque
