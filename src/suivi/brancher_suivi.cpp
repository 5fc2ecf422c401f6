/*
 * Connects the lower floors to the disk follower, adoption and tidying by putting functions into
 * the application's slots. Five slots take their function as it is; adoption goes through a small
 * coroutine that fits its result to the slot.
 */
#include "suivi/brancher_suivi.hpp"

#include <utility>

#include "suivi/adoption.hpp"
#include "suivi/crochets_suivi.hpp"
#include "suivi/rangement_arbre.hpp"
#include "suivi/rangement_passe.hpp"
#include "suivi/suivi_mac.hpp"

namespace velk::main {

namespace asio = boost::asio;
namespace fs = std::filesystem;

namespace {

// Passes an error on unchanged and reduces a success to an empty result: the adopted projects and
// the counts are dropped here, having already been journalled by the pass.
asio::awaitable<Resultat<void>> adopter(app::Appli& appli, std::string org, fs::path racine,
                                        std::optional<std::vector<std::string>> projets) {
    auto passe = adoption::passe(appli, std::move(org), std::move(racine), std::move(projets));
    auto adoptes = co_await std::move(passe);
    if (!adoptes) {
        co_return Echec(std::move(adoptes.error()));
    }
    co_return Resultat<void>{};
}

} // namespace

void brancher_suivi(app::Appli& appli) {
    auto& crochets = CROCHETS_SUIVI(appli);
    (void)crochets.lancer_fil_suivi.remplir(suivi_mac::lancer_fil_suivi);
    (void)crochets.suivre_bibliotheque.remplir(suivi_mac::suivre_bibliotheque);
    (void)crochets.relier_dossiers_retrouves.remplir(suivi_mac::relier_dossiers_retrouves);
    (void)crochets.adopter.remplir(adopter);
    (void)crochets.charger_arbre_site.remplir(rangement::charger_arbre_site);
    (void)crochets.proposer_rangement.remplir(rangement::proposer);
}

} // namespace velk::main
