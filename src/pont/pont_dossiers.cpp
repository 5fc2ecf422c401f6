// The bridge's routes that have the user pick a folder of this computer (the folder an activity
// follows, a project's watched folder, a folder to import), and the one that sends a deposit.

#include <atomic>
#include <exception>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "activites/activite.hpp"
#include "envois/depots.hpp"
#include "envois/envois.hpp"
#include "etat/chemins.hpp"
#include "etat/journal.hpp"
#include "etat/json.hpp"
#include "miroir/rest.hpp"
#include "noyau/appli.hpp"
#include "plateforme/dialogue_dossier.hpp"
#include "pont/pont.hpp"
#include "pont/pont_interne.hpp"
#include "socle/runtime.hpp"
#include "veille/veille.hpp"

namespace velk::pont {

namespace fs = std::filesystem;

namespace {

using nlohmann::json;
using plateforme::ReponseSchema;
using plateforme::RequeteSchema;

constexpr std::string_view TITRE_VEILLE = "Quel dossier veiller pour ce projet ?";
constexpr std::string_view TITRE_IMPORT = "Quel dossier importer dans ce projet ?";

// Cancelling is an ordinary outcome, not an error: the page gets a 200 and tells the cases apart
// by "annule", which the successful answers below set to false.
ReponseSchema annule(app::Appli& appli) {
    return repondre(appli, 200, json{{"annule", true}}, true);
}

} // namespace

// Checks the whole request before any window opens. The result holds one of two alternatives,
// ChoixVeille or ChoixActivite, and route_choisir_dossier relies on there being no third. A
// missing "pour" equals neither word and falls through to the last refusal.
Resultat<ChoixDossier> lire_choix_dossier(std::string_view corps) {
    const auto valeur = velk::json::lire_souple(corps);
    if (valeur.is_discarded()) {
        return Echec("Corps illisible : un objet JSON est attendu.");
    }
    const auto pour = velk::json::texte(valeur, "pour");
    if (pour == "veille") {
        const auto projet = velk::json::texte(valeur, "projet");
        if (!projet || !est_identifiant(*projet)) {
            return Echec("projet : l'identifiant du projet.");
        }
        // The title is optional: without one the watch gets an empty title, while a missing or
        // malformed project identifier has already refused the request.
        const auto titre = velk::json::texte(valeur, "titre");
        return ChoixVeille{*projet, titre ? miroir::premiers_caracteres(*titre, LONGUEUR_TITRE)
                                          : std::string()};
    }
    if (pour == "activite") {
        const auto org = velk::json::texte(valeur, "org");
        if (!org || !est_identifiant(*org)) {
            return Echec("org : l'identifiant de l'activité.");
        }
        return ChoixActivite{*org};
    }
    return Echec("pour : « activite » ou « veille ».");
}

// Holds its thread until the user has answered, so coroutines go through choisir_dossier, which
// runs it on the blocking pool. No value means no folder was chosen.
std::optional<fs::path> choisir_dossier_bloquant(app::Appli& appli, std::string titre) {
    return plateforme::attendre_dossier_local(appli.coquille(), std::move(titre));
}

// Three outcomes: a folder, no folder (cancelled or failed), or deja_ouvert when another picker
// already holds the place. Callers must test deja_ouvert first, since the folder is empty in that
// case too.
boost::asio::awaitable<DossierChoisi> choisir_dossier(app::Appli& appli, std::string titre) {
    // Lives in the coroutine's frame, so the place stays taken through the wait below and a second
    // request meanwhile gets deja_ouvert.
    const app::DialogueDossier dialogue(appli);
    if (!dialogue.pris()) {
        co_return DossierChoisi{std::nullopt, true};
    }
    auto choisir = [&appli, titre = std::move(titre)] {
        return choisir_dossier_bloquant(appli, titre);
    };
    DossierChoisi r;
    try {
        r.dossier = co_await socle::bloquant(std::move(choisir));
    } catch (const std::exception&) {
        // A picker that failed is a cancelled one.
        r.dossier.reset();
    }
    co_return r;
}

// The order matters: the body is checked, the folder picked, the choice recorded, and only then is
// the path answered. A bad body therefore never shows a window, and a cancelled picker changes
// nothing.
boost::asio::awaitable<ReponseSchema> route_choisir_dossier(app::Appli& appli,
                                                            RequeteSchema requete, std::string) {
    const auto choix = lire_choix_dossier(requete.corps);
    if (!choix) {
        co_return refuser(appli, 400, choix.error(), true);
    }
    // Null when the request is for an activity; the pointer serves only to choose the window's
    // title.
    const auto* veille = std::get_if<ChoixVeille>(&*choix);
    std::string titre(veille != nullptr ? TITRE_VEILLE : activite::TITRE_CHOIX_DOSSIER);
    const auto choisi = co_await choisir_dossier(appli, std::move(titre));
    if (choisi.deja_ouvert) {
        co_return refuser(appli, 409, PHRASE_CHOIX_OUVERT, true);
    }
    const auto& dossier = choisi.dossier;
    if (!dossier) {
        co_return annule(appli);
    }
    // Captures by reference because the coroutine waits for this work below: choix and dossier
    // stay in its frame until the work has ended. Launching it without awaiting would leave the
    // references dangling.
    auto enregistrer = [&appli, &choix, &dossier]() -> Resultat<void> {
        if (const auto* a = std::get_if<ChoixActivite>(&*choix)) {
            return activite::suivre_dossier(appli, a->org, *dossier);
        }
        const auto& v = std::get<ChoixVeille>(*choix);
        auto ajoutee = veille::ajouter(appli, *dossier, v.projet, v.titre, false);
        if (!ajoutee) {
            return Echec(std::move(ajoutee.error()));
        }
        // The new list of watches is announced only once the watch is added. The result is dropped
        // on purpose: a failed announcement doesn't turn a recorded watch into a refusal.
        if (appli.a_une_coquille()) {
            (void)appli.coquille().emettre(veille::EVENEMENT_VEILLES, veille::liste_json(appli));
        }
        return {};
    };
    const auto enregistre = co_await socle::bloquant(std::move(enregistrer));
    if (!enregistre) {
        co_return refuser(appli, 409, enregistre.error(), true);
    }
    co_return repondre(appli, 200, json{{"annule", false}, {"chemin", chemins::texte_de(*dossier)}},
                       true);
}

// Asks for a folder, then queues its audio files for the project named by the route. The title is
// read before the window opens, so a bad body is refused without bothering the user.
boost::asio::awaitable<ReponseSchema> route_importer(app::Appli& appli, RequeteSchema requete,
                                                     std::string projet) {
    const auto titre = lire_titre(requete.corps, false);
    if (!titre) {
        co_return refuser(appli, 400, titre.error(), true);
    }
    const auto choisi = co_await choisir_dossier(appli, std::string(TITRE_IMPORT));
    if (choisi.deja_ouvert) {
        co_return refuser(appli, 409, PHRASE_CHOIX_OUVERT, true);
    }
    const auto& dossier = choisi.dossier;
    if (!dossier) {
        co_return annule(appli);
    }
    // Listing the folder and adding the files run together on the blocking pool. The count from
    // envois::ajouter goes into both the journal and the answer, and no count is treated as an
    // error.
    auto importer = [&appli, &dossier, &projet, &titre] {
        const auto fichiers = depots::fichiers_audio({*dossier});
        const auto ajoutes = envois::ajouter(appli, fichiers, projet, titre->titre);
        journal::noter(appli, fmt::format("import (pont) : {} piste(s) de « {} » vers le projet {}",
                                          ajoutes, chemins::texte_de(*dossier), projet));
        return ajoutes;
    };
    const auto ajoutes = co_await socle::bloquant(std::move(importer));
    co_return repondre(
        appli, 200,
        json{{"ajoutes", ajoutes}, {"annule", false}, {"chemin", chemins::texte_de(*dossier)}},
        true);
}

// No window here: the deposit is named by the route and the project by the body. The true given to
// lire_titre goes with the unchecked read of titre->projet below; with false, as in
// route_importer, that field isn't read.
boost::asio::awaitable<ReponseSchema> route_envoyer_depot(app::Appli& appli, RequeteSchema requete,
                                                          std::string depot) {
    const auto titre = lire_titre(requete.corps, true);
    if (!titre) {
        co_return refuser(appli, 400, titre.error(), true);
    }
    auto envoyer = [&appli, &depot, &titre] {
        return depots::envoyer(appli, depot, *titre->projet, titre->titre);
    };
    const auto ajoutes = co_await socle::bloquant(std::move(envoyer));
    // The one failure after the body check; it is answered 404 with the text depots::envoyer gave.
    if (!ajoutes) {
        co_return refuser(appli, 404, ajoutes.error(), true);
    }
    co_return repondre(appli, 200, json{{"ajoutes", *ajoutes}}, true);
}

} // namespace velk::pont
