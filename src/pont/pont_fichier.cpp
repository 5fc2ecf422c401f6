// POST /ouvrir/{fichier}: one file of a project opened with the application its type calls for,
// the project brought down first; GET /finder/{projet}: the project's folder in the file manager.

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "bibliotheque/racine.hpp"
#include "etat/chemins.hpp"
#include "etat/erreurs.hpp"
#include "etat/journal.hpp"
#include "etat/json.hpp"
#include "etat/registre.hpp"
#include "noyau/appli.hpp"
#include "ouvrir/ouverture.hpp"
#include "ouvrir/ouvrir.hpp"
#include "ouvrir/suivi_ouverture.hpp"
#include "pont/pont.hpp"
#include "pont/pont_ouvrir.hpp"
#include "service/dossier.hpp"
#include "socle/runtime.hpp"

namespace velk::pont {

namespace asio = boost::asio;
namespace fs = std::filesystem;

namespace {

// What the service's row says of the file. Once lire_ligne has returned it, projet has passed the
// identifier check and nom the refusal by name.
struct FichierOuvert {
    std::string nom;
    std::string projet;
};

// The registered copy of the service file under the project folder.
std::optional<fs::path> copie_locale(app::Appli& appli, std::string_view fichier,
                                     const fs::path& dossier) {
    // The registry is keyed by local path, so one service file may have several entries, some
    // outside this project's folder. No match gives no value, which the caller reports as a file
    // not found after the descent.
    const auto registre = registre::lire(appli);
    std::optional<fs::path> trouvee;
    for (const auto& [chemin, fiche] : registre->fichiers) {
        // Both conditions must hold: a copy of the same file registered elsewhere on the computer
        // is skipped, even if it is the only one.
        if (fiche.fichier != fichier || !chemins::commence_par(fs::path(chemin), dossier)) {
            continue;
        }
        // The map has no order of its own: of several copies, the first in path order.
        if (!trouvee || chemins::comparer(fs::path(chemin), *trouvee) < 0) {
            trouvee = fs::path(chemin);
        }
    }
    return trouvee;
}

// Steps before the mark: the file's row, and a refusal by its name before anything comes down.
asio::awaitable<Resultat<FichierOuvert>> lire_ligne(app::Appli& appli, std::string fichier) {
    auto demande_acces = dossier::session_et_cle(appli, "L'ouverture");
    auto acces = co_await std::move(demande_acces);
    if (!acces) {
        co_return Echec(std::move(acces.error()));
    }
    // Only a row not marked deleted is asked for. A deleted file therefore comes back as an empty
    // list, like an unknown identifier, and both get the refusal below instead of an error from
    // the service.
    auto lecture = dossier::requete_get(
        appli, *acces, "files",
        {{"select", "id,name,project_id"}, {"id", "eq." + fichier}, {"deleted_at", "is.null"}});
    auto lignes = co_await std::move(lecture);
    if (!lignes) {
        co_return Echec(std::move(lignes.error()));
    }
    if (lignes->empty()) {
        co_return Echec(std::string("Ce fichier n'existe plus sur VELK."));
    }
    // A missing field becomes empty text instead of throwing; the project's value is then judged
    // by the identifier check that follows.
    FichierOuvert ligne{json::texte(lignes->front(), "name").value_or(""),
                        json::texte(lignes->front(), "project_id").value_or("")};
    // The project goes into the openings' marks, folders and filters: only an identifier in
    // the service's form may.
    if (!est_identifiant(ligne.projet)) {
        co_return Echec(std::string("Le site a donné pour ce fichier un projet illisible."));
    }
    if (ouvrir::refuse_par_son_nom(fs::path(ligne.nom))) {
        co_return Echec(std::string("VELK n'ouvre pas les programmes ni les installateurs."));
    }
    co_return ligne;
}

// Each step needs the one before: the project comes down and gives its folder, the file is looked
// up in that folder, then opened. The first failure ends the sequence with its own message, so
// nothing is opened from an incomplete descent.
asio::awaitable<Resultat<void>> descendre_et_ouvrir(app::Appli& appli, std::string fichier,
                                                    FichierOuvert ligne) {
    auto ouverture = ouvrir::ouvrir_projet(appli, fichier, ligne.projet, false);
    auto dossier = co_await std::move(ouverture);
    if (!dossier) {
        co_return Echec(std::move(dossier.error()));
    }
    bibliotheque::relier(appli, ligne.projet, *dossier);
    // Looked up only after the descent, since a file that wasn't here before can have no
    // registered copy until then.
    const auto local = copie_locale(appli, fichier, *dossier);
    if (!local) {
        co_return Echec(
            std::string("Le fichier n'a pas été retrouvé sur ce PC après la descente."));
    }
    ouvrir::annoncer_ouverture(appli, fichier, "ouverture", 1, 1, 0, 0);
    // A plain copy of the path, captured by value by the work below and used again for the
    // journal.
    const fs::path chemin = *local;
    auto lancement =
        socle::bloquant([&appli, chemin] { return ouvrir::ouvrir_fichier(appli, chemin); });
    // A failed launch returns here, so the follow-up of the opening and the journal's line come
    // only after a file that did open.
    if (auto ouvert = co_await std::move(lancement); !ouvert) {
        co_return Echec(std::move(ouvert.error()));
    }
    ouvrir::lancer_fil_ouverture(appli, ligne.projet, *dossier);
    journal::noter(appli, fmt::format("ouvrir : « {} » ouvert", chemins::texte_de(chemin)));
    co_return Resultat<void>{};
}

} // namespace

// Runs in two parts around the mark: lire_ligne finds the project and may refuse, then
// descendre_et_ouvrir does the work. The route is given only a file, so the mark can't be set
// before the row is read. A failure in either part is a 409 with its message.
asio::awaitable<plateforme::ReponseSchema>
route_ouvrir_fichier(app::Appli& appli, plateforme::RequeteSchema, std::string fichier) {
    auto lecture = lire_ligne(appli, fichier);
    auto ligne = co_await std::move(lecture);
    if (!ligne) {
        co_return refuser(appli, 409, ligne.error(), true);
    }
    // Held in a local to the end of the route, so it spans the descent and the launch, whether
    // they succeed or fail. Dropping the variable would end its life before the work starts.
    const auto garde = ouvrir::marquer_ouverture(ligne->projet);
    // The row is passed as a copy because its name and project are read again for the answer.
    auto ouverture = descendre_et_ouvrir(appli, fichier, *ligne);
    if (auto issue = co_await std::move(ouverture); !issue) {
        co_return refuser(appli, 409, issue.error(), true);
    }
    co_return repondre(appli, 200,
                       nlohmann::json{{"ouvert", ligne->nom}, {"projet", ligne->projet}}, true);
}

// Prepares the project's folders before showing them. A folder that can't be prepared is a 409, a
// file manager that won't open it a 500, and success is a 204 with no body.
asio::awaitable<plateforme::ReponseSchema>
route_finder(app::Appli& appli, plateforme::RequeteSchema, std::string projet) {
    auto preparation = dossier::preparer_dossiers_projet(appli, std::move(projet));
    auto dossier = co_await std::move(preparation);
    if (!dossier) {
        co_return refuser(appli, 409, dossier.error(), true);
    }
    const auto ouvert = appli.coquille().ouvrir_chemin(*dossier);
    if (!ouvert) {
        // The shell's own message is passed through erreurs::explorateur before it reaches the
        // page.
        co_return refuser(appli, 500, erreurs::explorateur(appli, ouvert.error().message), true);
    }
    co_return repondre(appli, 204, std::nullopt, true);
}

} // namespace velk::pont
