#include "suivi/dossier_suivi.hpp"

#include <system_error>

#include <fmt/format.h>

#include "etat/chemins.hpp"
#include "etat/inventaire.hpp"
#include "etat/registre.hpp"
#include "plateforme/entree_disque.hpp"
#include "suivi/suivi_mac_revoir.hpp"

namespace velk::rangement {

namespace fs = std::filesystem;

namespace {

// A project of the registry lies strictly under `racine`.
bool un_projet_y_est_connu(const registre::Registre& registre, const fs::path& racine) {
    for (const auto& [cle, projet] : registre.projets) {
        const fs::path chemin(cle);
        if (chemins::commence_par(chemin, racine) && !chemins::meme_chemin(chemin, racine)) {
            return true;
        }
    }
    return false;
}

} // namespace

std::optional<std::string> dossier_suivi_absent(app::Appli& appli, const fs::path& racine) {
    const auto etat = plateforme::examiner_entree(racine);
    if (!etat) {
        const auto& erreur = etat.error();
        if (erreur == std::errc::no_such_file_or_directory ||
            erreur == std::errc::not_a_directory) {
            return std::string("introuvable, son disque n'est peut-être pas branché");
        }
        return fmt::format("illisible ({})", erreur.message());
    }
    if (etat->genre != plateforme::EntreeDisque::Genre::dossier) {
        std::error_code ec;
        if (etat->genre != plateforme::EntreeDisque::Genre::lien || !fs::is_directory(racine, ec)) {
            return std::string("ce n'est plus un dossier");
        }
    }
    auto listage = inventaire::Listage::ouvrir(racine);
    if (!listage) {
        return std::string("illisible");
    }
    // The same test as the disk follower's for its batches (empty, or none of the many files
    // registered under it there), and an empty folder where linked projects should be.
    const auto registre = registre::lire(appli);
    if (auto pourquoi = suivi_mac::racine_illisible(racine, registre.get())) {
        return fmt::format("illisible ({})", *pourquoi);
    }
    if (!listage->suivant() && un_projet_y_est_connu(*registre, racine)) {
        return std::string("vide alors que des projets y sont connus, son disque n'est "
                           "peut-être pas branché");
    }
    return std::nullopt;
}

} // namespace velk::rangement
