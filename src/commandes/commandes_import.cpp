// The panel's import plan: the folder picker, reading a folder into a plan, the plan in progress,
// the correction of one lot, and carrying the plan out. Reading the folder and the picker run on
// the blocking pool; the plan is replaced or edited under its own lock only.

#include <exception>
#include <mutex>
#include <system_error>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "commandes/commandes_interne.hpp"
#include "commandes/projets_page.hpp"
#include "etat/journal.hpp"
#include "noyau/appli.hpp"
#include "plateforme/coquille.hpp"
#include "socle/runtime.hpp"
#include "veille/importation.hpp"
#include "veille/importation_validation.hpp"

namespace velk::commandes {

namespace asio = boost::asio;
namespace fs = std::filesystem;

asio::awaitable<ReponseCommande> import_choisir(Appel appel) {
    auto choix = repondre_dossier_choisi(appel.app(), importation::choisir_dossier);
    co_return co_await std::move(choix);
}

asio::awaitable<ReponseCommande> lire_plan(app::Appli& appli, std::string racine,
                                           LecteurPlan lire) {
    const fs::path dossier(racine);
    auto tester = [dossier] {
        std::error_code ec;
        return fs::is_directory(dossier, ec);
    };
    const bool est_dossier = co_await socle::bloquant(std::move(tester));
    if (!est_dossier) {
        co_return std::unexpected(std::string("Ce n'est pas un dossier."));
    }
    // Signed out, offline or refused: the lots are read all the same, each one to be created.
    auto listage = main::lister_projets_page(appli);
    const auto projets = co_await std::move(listage);
    std::vector<service::ProjetDuSite> candidats;
    if (projets) {
        candidats.reserve(projets->size());
        for (const auto& p : *projets) {
            candidats.push_back({p.id, p.titre});
        }
    }
    journal::noter(appli, fmt::format("lecture de « {} » pour un plan d'import", racine));
    auto lecture = [&appli, &dossier, &lire, &candidats] {
        return lire(appli, dossier, candidats);
    };
    std::optional<importation::PlanImport> plan;
    std::string echec;
    try {
        plan = co_await socle::bloquant(std::move(lecture));
    } catch (const std::exception& e) {
        echec = e.what();
    } catch (...) {
        echec = "erreur inconnue";
    }
    if (!plan) {
        // The plan in progress stays as it was.
        co_return std::unexpected(fmt::format("Lecture interrompue : {}", echec));
    }
    journal::noter(appli, fmt::format("plan : {} lot(s), {} fichier(s) à envoyer, {} déjà "
                                      "envoyé(s), {} doublon(s), {} session(s), {} sans projet",
                                      plan->lots.size(), plan->total_fichiers, plan->deja_envoyes,
                                      plan->doublons, plan->sessions, plan->sans_projet));
    // The event and the reply carry this reading, whatever another reading stores after it.
    auto texte = importation::json_plan(*plan);
    {
        auto& etat = appli.etat<importation::Importation>();
        std::lock_guard verrou(etat.verrou_plan);
        etat.plan = std::move(plan);
    }
    if (appli.a_une_coquille()) {
        (void)appli.coquille().emettre(importation::EVENEMENT_PLAN, texte);
    }
    co_return texte;
}

asio::awaitable<ReponseCommande> import_lire(Appel appel) {
    auto lecture = lire_plan(appel.app(), appel.texte("racine"), importation::lire_dossier);
    co_return co_await std::move(lecture);
}

ReponseCommande import_plan(Appel& appel) {
    const auto plan = importation::plan_courant(appel.app());
    return plan ? importation::json_plan(*plan) : std::string(NUL);
}

ReponseCommande import_ajuster(Appel& appel) {
    importation::ajuster_lot(appel.app(), appel.texte("lot"), appel.drapeau_si("retenu"),
                             appel.texte_si("projet"), appel.texte_si("projetTitre"),
                             appel.drapeau_si("creer").value_or(false));
    return std::string(NUL);
}

asio::awaitable<ReponseCommande> import_valider(Appel appel) {
    auto validation = importation::valider_plan(appel.app(), appel.invocation.fenetre);
    auto bilan = co_await std::move(validation);
    if (!bilan) {
        co_return std::unexpected(std::move(bilan.error()));
    }
    co_return importation::json_bilan(*bilan);
}

} // namespace velk::commandes
