/*
 * Sends a batch of files at the same time and enters the results in the totals, the journals and
 * the state file. envoyer_lot first gives way to updates, then starts one envoyer_un per entry and
 * waits for them all; each goes through envoyer_avec_session or the test replacement. Only then
 * are the results counted, one after the other in batch order, so the uploads themselves never
 * touch the shared totals. The replacement and the last awaited version each sit behind a mutex
 * that is never held across a wait.
 */
#include "studio/lot.hpp"

#include <chrono>
#include <tuple>
#include <utility>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "alertes/maj.hpp"
#include "envois/etat_montee.hpp"
#include "etat/chemins.hpp"
#include "etat/journal.hpp"
#include "miroir/faits.hpp"
#include "miroir/rest.hpp"
#include "noyau/appli.hpp"
#include "socle/horloge_asio.hpp"
#include "studio/studio.hpp"

namespace velk::studio {

namespace asio = boost::asio;
using namespace std::chrono_literals;

namespace {

std::mutex& verrou_essai() {
    static std::mutex verrou;
    return verrou;
}

// To be read or written only with verrou_essai held; an empty function means that the real job
// runs.
EnvoiEssai& envoi_essai() {
    static EnvoiEssai envoi;
    return envoi;
}

// Returns a copy, so the lock is free before the upload starts and a replacement set meanwhile
// does not destroy the function in use.
EnvoiEssai envoi_remplace() {
    std::lock_guard verrou(verrou_essai());
    return envoi_essai();
}

// The entry and the project are copies owned by the coroutine, which runs later than the call that
// creates it.
asio::awaitable<IssueEnvoi> envoyer_un(std::string projet, app::Appli& appli, EntreeLot entree) {
    auto fichier = fichier_a_monter(entree);
    if (auto essai = envoi_remplace()) {
        auto issue = co_await essai(std::move(projet), std::move(fichier));
        co_return issue;
    }
    // Copied out first: within one call the order in which arguments are evaluated is not fixed,
    // and `fichier` could be moved from before these fields are read.
    auto dossier = fichier.dossier;
    auto fichier_id = fichier.fichier_id;
    auto envoi = envoyer_avec_session(std::move(projet), appli, std::move(fichier),
                                      std::move(dossier), std::move(fichier_id));
    auto issue = co_await std::move(envoi);
    co_return issue;
}

// The next update installation goes first, and a version just downloaded gets its chance once.
asio::awaitable<void> ceder_aux_mises_a_jour(app::Appli& appli) {
    while (maj::MAJ_EN_ATTENTE(appli).load()) {
        co_await socle::horloge::dormir(5s);
    }
    const auto prete = maj::version_prete(appli);
    if (!prete) {
        co_return;
    }
    {
        // The block ends the lock before the sleeps below. The version is recorded before the
        // wait, so another batch that meets the same version goes on at once.
        auto& attendue = derniere_maj_attendue(appli);
        std::lock_guard verrou(attendue.verrou);
        if (attendue.version == prete) {
            co_return;
        }
        attendue.version = prete;
    }
    // Looks again before each sleep and leaves as soon as no version is ready; after two minutes
    // in all the batch goes on regardless.
    for (int attente = 0; attente < 8; ++attente) {
        if (!maj::version_prete(appli)) {
            co_return;
        }
        co_await socle::horloge::dormir(15s);
    }
}

} // namespace

// Size and write time are not handed over; envoyer_lot takes them from the entry when it records a
// success. Sub-folders {"Samples", "Kicks"} give a depth of 2.
FichierAMonter fichier_a_monter(const EntreeLot& entree) {
    FichierAMonter fichier;
    fichier.chemin = entree.chemin.native(); // its bytes: the file is opened by it
    fichier.titre = entree.projet;
    fichier.profondeur = static_cast<std::uint32_t>(entree.sous_dossiers.size());
    fichier.nom = entree.nom;
    fichier.nature = entree.nature;
    fichier.rapatrie = entree.rapatrie;
    fichier.dossier = entree.dossier;
    fichier.fichier_id = entree.fichier_id;
    return fichier;
}

MajAttendue& derniere_maj_attendue(app::Appli& appli) {
    return appli.etat<MajAttendue>();
}

void remplacer_envoi_pour_essai(EnvoiEssai envoi) {
    std::lock_guard verrou(verrou_essai());
    envoi_essai() = std::move(envoi);
}

asio::awaitable<void> envoyer_lot(std::string projet, app::Appli& appli,
                                  std::vector<EntreeLot>& lot, ConfigStudio& config,
                                  miroir::ContexteRest& contexte, etat_montee::Ligne& ligne) {
    co_await ceder_aux_mises_a_jour(appli);

    std::vector<IssueEnvoi> issues;
    if (!lot.empty()) {
        auto executeur = co_await asio::this_coro::executor;
        using Operation = decltype(asio::co_spawn(executeur, envoyer_un(projet, appli, lot.front()),
                                                  asio::deferred));
        std::vector<Operation> operations;
        operations.reserve(lot.size());
        for (const auto& entree : lot) {
            // A deferred operation does not start here; the group launches them all when it is
            // awaited.
            operations.push_back(
                asio::co_spawn(executeur, envoyer_un(projet, appli, entree), asio::deferred));
        }
        // wait_for_all lets the other uploads finish when one fails. Errors and values come back
        // by position in `operations`, hence by index in `lot`, whatever the order of completion.
        auto [ordre, erreurs, valeurs] =
            co_await asio::experimental::make_parallel_group(std::move(operations))
                .async_wait(asio::experimental::wait_for_all(), asio::use_awaitable);
        (void)ordre;
        issues.resize(lot.size());
        for (std::size_t i = 0; i < lot.size(); ++i) {
            if (erreurs[i]) {
                // A fault of the job itself counts as a failed upload: the batch goes on.
                std::string raison = "erreur inattendue";
                try {
                    std::rethrow_exception(erreurs[i]);
                } catch (const std::exception& e) {
                    raison = e.what();
                } catch (...) {
                    journal::noter(appli, "studio : envoi interrompu par une erreur inconnue");
                }
                issues[i] = IssueEnvoi{Echec(std::move(raison)), false};
            } else {
                issues[i] = std::move(valeurs[i]);
            }
        }
    }

    bool session_relancee = false;
    for (std::size_t i = 0; i < lot.size(); ++i) {
        const auto& entree = lot[i];
        const auto& issue = issues[i];
        session_relancee = session_relancee || issue.session_relancee;
        if (!issue.issue) {
            ++config.erreurs;
            ++ligne.echecs;
            journal::noter(appli,
                           fmt::format("studio : « {} » pas monté ({})",
                                       chemins::texte_de(entree.chemin), issue.issue.error()));
        } else {
            // Records the size and time the entry was built with, so a file changed since then
            // does not match this record.
            miroir::noter_fait(appli, entree.chemin, entree.taille, entree.modifie, *issue.issue);
            config.octets_montes += entree.taille;
            ligne.octets_montes += entree.taille;
            ++config.fichiers_montes;
            ++ligne.montes;
        }
        // The division counts whole tranches. If the total jumps from 14 GB to 46 GB, `lots` goes
        // from 0 to 3 with a single journal line; a failed upload leaves the total alone and adds
        // none.
        const std::uint64_t tranches = config.octets_montes / TRANCHE;
        if (tranches > config.lots) {
            config.lots = tranches;
            // fmt writes the decimal point whatever the locale.
            journal::noter(appli,
                           fmt::format("studio : lot {} : {:.1f} Go montés, {} projets créés, {} "
                                       "erreurs, {} Go libres",
                                       config.lots, static_cast<double>(config.octets_montes) / 1e9,
                                       config.projets_crees, config.erreurs,
                                       chemins::place_libre() / 1'000'000'000));
        }
    }

    // One renewal serves the whole batch, however many uploads met an expired session; if it
    // fails, the old context stays.
    if (session_relancee) {
        auto renouvele = co_await miroir::contexte_rest(appli);
        if (renouvele) {
            contexte = std::move(*renouvele);
        }
    }
    if (!ecrire_config(appli, config)) {
        config.actif = false; // the state file is gone: the pass ends after this batch
    }
    // Failed entries leave the batch too; nothing here sends them again.
    lot.clear();
}

} // namespace velk::studio
