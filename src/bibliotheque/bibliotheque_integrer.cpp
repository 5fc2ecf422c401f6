// Integration of project folders made outside the library, once nothing uses them.

#include "bibliotheque/menage.hpp"

#include <chrono>
#include <system_error>

#include <fmt/format.h>

#include "bibliotheque/bibliotheque_montee.hpp"
#include "bibliotheque/bibliotheque_place.hpp"
#include "etat/chemins.hpp"
#include "etat/dossier_vide.hpp"
#include "etat/journal.hpp"
#include "etat/registre.hpp"
#include "live/live.hpp"
#include "ouvrir/ouverture.hpp"
#include "socle/horloge_asio.hpp"
#include "suivi/rangement.hpp"
#include "suivi/suivi_mac.hpp"

namespace velk::bibliotheque {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

struct Issue {
    IssueIntegration genre = IssueIntegration::faite;
    std::string motif;
};

Issue refus(std::string motif) {
    return {IssueIntegration::refusee, std::move(motif)};
}

bool existe(const fs::path& chemin) {
    std::error_code ec;
    return fs::symlink_status(chemin, ec).type() != fs::file_type::not_found && !ec;
}

boost::asio::awaitable<Issue> integrer_entree(app::Appli& appli, std::string projet,
                                              std::string texte) {
    const fs::path source(texte);
    std::error_code ec;
    if (!fs::is_directory(source, ec)) {
        journal::noter(appli,
                       fmt::format("bibliothèque : « {} » n'existe plus, rien à intégrer", texte));
        co_return Issue{};
    }
    if (live::ouvert_dans(source) || ouvrir::touche_une_ouverture(appli, source)) {
        co_return Issue{IssueIntegration::en_attente, {}};
    }
    fs::path cible;
    if (auto lie = dossier_lie(appli, projet)) {
        cible = std::move(*lie);
    } else {
        auto place = co_await place_verifiee(appli, projet);
        if (!place) {
            co_return refus(place.error());
        }
        cible = std::move(*place);
    }
    if (!chemins::meme_chemin(source, cible)) {
        const std::string texte_cible = chemins::texte_de(cible);
        if (!ouvrir::dossier_vide(cible)) {
            co_return refus(fmt::format(
                "sa place « {} » est déjà prise : les deux sont gardés, à trancher", texte_cible));
        }
        const auto registre = registre::lire(appli);
        if (auto libre = ouvrir::dossier_deja_lie(cible, projet, registre->projets, true); !libre) {
            co_return refus(libre.error());
        }
        if (existe(cible)) {
            if (auto jete = rangement::vers_la_corbeille(cible); !jete) {
                co_return refus(jete.error());
            }
        }
        if (auto deplace = rangement::deplacer_et_noter(appli, source, cible); !deplace) {
            co_return refus(
                fmt::format("déplacement vers « {} » : {}", texte_cible, deplace.error()));
        }
        journal::noter(
            appli, fmt::format("bibliothèque : « {} » est maintenant « {} »", texte, texte_cible));
    }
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
    co_return Issue{};
}

} // namespace

boost::asio::awaitable<void> passe_integration(app::Appli& appli) {
    const auto table = lire_integrations(appli);
    Integrations faites;
    for (const auto& [projet, dossier] : table) {
        auto traitement = integrer_entree(appli, projet, dossier);
        auto issue = co_await std::move(traitement);
        if (issue.genre == IssueIntegration::faite) {
            faites.emplace(projet, dossier);
        } else if (issue.genre == IssueIntegration::refusee) {
            journal::noter(
                appli, fmt::format("bibliothèque : « {} » pas intégré ({})", dossier, issue.motif));
        }
    }
    if (faites.empty()) {
        co_return;
    }
    if (auto ecrit = retirer_integrations(appli, faites); !ecrit) {
        journal::noter(appli, fmt::format("bibliothèque : {}", ecrit.error()));
    }
}

boost::asio::awaitable<void> integrer(app::Appli& appli) {
    for (;;) {
        co_await passe_integration(appli);
        co_await socle::horloge::dormir(60s);
    }
}

} // namespace velk::bibliotheque
