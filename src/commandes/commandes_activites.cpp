// The panel's activities: their list, and choosing, forgetting or showing the folder each
// follows on this computer. The picker and the forgetting's file work go to the blocking pool.

#include <filesystem>
#include <system_error>

#include "activites/activite.hpp"
#include "activites/arbre.hpp"
#include "commandes/commandes_interne.hpp"
#include "etat/chemins.hpp"
#include "etat/erreurs.hpp"
#include "noyau/appli.hpp"
#include "plateforme/coquille.hpp"
#include "socle/runtime.hpp"

namespace velk::commandes {

namespace asio = boost::asio;
namespace fs = std::filesystem;

namespace {

constexpr std::string_view SANS_DOSSIER = "Cette activité n'a pas de dossier suivi sur ce poste.";

} // namespace

asio::awaitable<ReponseCommande> activites(Appel appel) {
    auto liste = co_await activite::lister(appel.app());
    if (!liste) {
        co_return std::unexpected(std::move(liste.error()));
    }
    std::string sortie = "[";
    for (const auto& a : *liste) {
        // The opening bracket alone makes the size 1, so the first entry gets no comma and each
        // later one does; an empty list gives `[]`. This relies on `ecrire_fiche` appending to
        // `sortie`.
        if (sortie.size() > 1) {
            sortie += ',';
        }
        activite::ecrire_fiche(a, sortie);
    }
    sortie += ']';
    co_return sortie;
}

asio::awaitable<ReponseCommande> activite_arbre(Appel appel) {
    // An absent or null `recherche` reaches the tree as an empty optional, which stays distinct
    // from an empty search text.
    auto calcul =
        activite::arbre(appel.app(), appel.texte("org"), appel.texte_si("recherche"), std::nullopt);
    auto arbre = co_await std::move(calcul);
    if (!arbre) {
        co_return std::unexpected(std::move(arbre.error()));
    }
    co_return activite::json_arbre(*arbre);
}

asio::awaitable<ReponseCommande> activite_choisir(Appel appel) {
    auto& appli = appel.app();
    const auto org = appel.texte("org");
    auto choisir = [&appli] { return activite::choisir_dossier(appli); };
    const auto choisi = co_await socle::bloquant(std::move(choisir));
    // No folder chosen is not an error: the page gets null and the folder followed so far is left
    // alone.
    if (!choisi) {
        co_return std::string(NUL);
    }
    // Runs after the picker's task has finished, back in this coroutine, and the chosen path is
    // only sent to the page once the activity has accepted it.
    if (auto suivi = activite::suivre_dossier(appli, org, *choisi); !suivi) {
        co_return std::unexpected(std::move(suivi.error()));
    }
    co_return json_reponse(chemins::texte_de(*choisi));
}

asio::awaitable<ReponseCommande> activite_oublier(Appel appel) {
    auto& appli = appel.app();
    // The identifier is read here and moved into the closure, so a bad read throws before any work
    // is queued and the pool has its own copy.
    auto oublier = [&appli, org = appel.texte("org")] {
        return activite::oublier_activite(appli, org);
    };
    auto oubli = co_await socle::bloquant(std::move(oublier));
    if (!oubli) {
        co_return std::unexpected(std::move(oubli.error()));
    }
    co_return std::string(NUL);
}

ReponseCommande activite_finder(Appel& appel) {
    auto& appli = appel.app();
    const auto dossier = activite::dossier_suivi(appli, appel.texte("org"));
    if (!dossier) {
        return std::unexpected(std::string(SANS_DOSSIER));
    }
    // Whether it still exists is the file manager's to say.
    std::error_code erreur;
    auto absolu = fs::absolute(*dossier, erreur);
    if (erreur) {
        // Making the path absolute is a convenience: if it fails, the folder is shown under the
        // path as it was recorded.
        absolu = *dossier;
    }
    if (auto montre = appli.coquille().montrer_element(absolu); !montre) {
        // The shell's message is wrapped into the text the panel displays, so this failure reads
        // differently from the missing folder above.
        return std::unexpected(erreurs::explorateur(appli, montre.error().message));
    }
    return std::string(NUL);
}

} // namespace velk::commandes
