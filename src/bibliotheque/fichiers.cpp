#include "bibliotheque/fichiers.hpp"

#include "etat/chemins.hpp"
#include "etat/paquet.hpp"

#include <algorithm>
#include <chrono>

namespace velk::fichiers {

namespace fs = std::filesystem;

std::expected<plateforme::SortieCommande, std::error_code>
lancer_outil_activites(const fs::path& outil, const std::optional<fs::path>& paquet) {
    const auto composants = chemins::composants(outil);
    const bool remonte = std::find(composants.begin(), composants.end(), "..") != composants.end();
    if (!paquet || !outil.is_absolute() || remonte || chemins::meme_chemin(outil, *paquet) ||
        !chemins::commence_par(outil, *paquet)) {
        return std::unexpected(std::make_error_code(std::errc::operation_not_permitted));
    }
    plateforme::Commande commande;
    commande.programme = outil.string();
    commande.arguments = {"--activites"};
    // The writer waits for the tool however long it takes; the bound only keeps a tool that
    // never ends from holding a thread of the blocking pool for good.
    commande.limite = std::chrono::hours(24);
    return plateforme::executer_commande(commande);
}

std::expected<plateforme::SortieCommande, std::error_code>
lancer_outil_activites(const fs::path& outil) {
    return lancer_outil_activites(outil, paquet_application());
}

} // namespace velk::fichiers
