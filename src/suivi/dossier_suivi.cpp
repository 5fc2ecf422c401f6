#include "suivi/dossier_suivi.hpp"

#include <system_error>

#include <fmt/format.h>

#include "etat/chemins.hpp"
#include "etat/inventaire.hpp"
#include "etat/registre.hpp"
#include "plateforme/entree_disque.hpp"

namespace velk::rangement {

namespace fs = std::filesystem;

namespace {

// Something of the registry lies strictly under `racine`.
bool le_registre_y_connait_quelque_chose(app::Appli& appli, const fs::path& racine) {
    const auto registre = registre::lire(appli);
    const auto dessous = [&racine](const std::string& cle) {
        const fs::path chemin(cle);
        return chemins::commence_par(chemin, racine) && !chemins::meme_chemin(chemin, racine);
    };
    for (const auto& [cle, projet] : registre->projets) {
        if (dessous(cle)) {
            return true;
        }
    }
    for (const auto& [cle, fiche] : registre->fichiers) {
        if (dessous(cle)) {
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
    if (!listage->suivant() && le_registre_y_connait_quelque_chose(appli, racine)) {
        return std::string("vide alors que des projets y sont connus, son disque n'est "
                           "peut-être pas branché");
    }
    return std::nullopt;
}

} // namespace velk::rangement
