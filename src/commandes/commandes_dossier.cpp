/*
 * Prepares a project's folders, then shows the resulting one in the file manager; the page gets
 * null, or the error text of the step that failed.
 */
#include "commandes/commandes_interne.hpp"
#include "etat/erreurs.hpp"
#include "noyau/appli.hpp"
#include "plateforme/coquille.hpp"
#include "service/dossier.hpp"

#include <filesystem>

namespace velk::commandes {

boost::asio::awaitable<ReponseCommande> dossier_ouvrir(Appel appel) {
    auto& appli = appel.app();
    auto dossier = co_await dossier::preparer_dossiers_projet(appli, appel.texte("projet"));
    if (!dossier) {
        co_return std::unexpected(std::move(dossier.error()));
    }
    // Nothing prepared above is undone when showing it fails.
    if (auto montre = appli.coquille().montrer_element(*dossier); !montre) {
        co_return std::unexpected(erreurs::explorateur(appli, montre.error().message));
    }
    co_return std::string(NUL);
}

} // namespace velk::commandes
