/*
 * Joins the library's functions to the slots that lower floors call, so those floors need no
 * include of the library. The lambdas are not coroutines: they pass on the awaitable that the
 * library function returns.
 */
#include "bibliotheque/brancher_bibliotheque.hpp"

#include <utility>

#include "bibliotheque/arbre.hpp"
#include "bibliotheque/bibliotheque_montee.hpp"
#include "bibliotheque/bibliotheque_place.hpp"
#include "bibliotheque/crochets_bibliotheque.hpp"

namespace velk::main {

void brancher_bibliotheque(app::Appli& appli) {
    // The `(void)` casts below drop what `remplir` returns, so a slot that was already filled goes
    // unreported here.
    auto& crochets = CROCHETS_BIBLIOTHEQUE(appli);
    (void)crochets.chemin_du_projet.remplir([](app::Appli& a, std::string org, std::string projet) {
        return bibliotheque::chemin_du_projet(a, std::move(org), std::move(projet));
    });
    (void)crochets.place_verifiee.remplir([](app::Appli& a, std::string projet) {
        return bibliotheque::place_verifiee(a, std::move(projet));
    });
    (void)crochets.ecrire_arbre.remplir(
        [](app::Appli& a) { return bibliotheque::ecrire_arbre(a); });
    (void)crochets.monter_dossier.remplir(
        [](std::filesystem::path dossier, app::Appli& a, std::string projet) {
            return bibliotheque::monter_dossier(std::move(dossier), a, std::move(projet));
        });
}

} // namespace velk::main
