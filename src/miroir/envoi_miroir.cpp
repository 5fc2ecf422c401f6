// The per-file job of a mirror pass: the upload road, then the record of its outcome.

#include <filesystem>
#include <system_error>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <boost/asio/this_coro.hpp>

#include "etat/journal.hpp"
#include "etat/registre.hpp"
#include "miroir/faits.hpp"
#include "miroir/journaux.hpp"
#include "miroir/lignes.hpp"
#include "miroir/montee_fichier.hpp"
#include "miroir/placement.hpp"
#include "noyau/appli.hpp"
#include "plateforme/coquille.hpp"
#include "socle/jalons.hpp"
#include "veille/importation.hpp"

namespace velk::miroir {

using nlohmann::json;

namespace {

bool encore_la(const std::filesystem::path& chemin) {
    std::error_code ec;
    return std::filesystem::exists(chemin, ec);
}

} // namespace

boost::asio::awaitable<void> envoyer_fichier(app::Appli& appli, FichierMiroir fichier,
                                             Emplacement emplacement,
                                             std::shared_ptr<EtatMiroirPartage> etat,
                                             std::shared_ptr<ErreursPartagees> erreurs) {
    const std::string cle_ligne = cle_de_ligne(fichier);

    MonteeFichier montee;
    montee.chemin = fichier.chemin;
    montee.nom = fichier.nom;
    montee.nature = fichier.nature;
    montee.projet = emplacement.projet;
    montee.titre = importation::cle_de_titre_nue(fichier.projet);
    montee.arbre = racine_des_doubles(fichier.chemin,
                                      static_cast<std::uint32_t>(fichier.sous_dossiers.size()));
    montee.rapatrie = fichier.nuage;
    montee.dossier = emplacement.dossier;
    montee.fichier_id = emplacement.fichier;
    // The road gives back its count, row and path lock before it returns, so the state's lock is
    // never held together with the path's.
    auto route = monter_par_depot(appli, std::move(montee));
    auto issue = co_await std::move(route);
    // Stopped by its pass (a pause): nothing of the outcome is recorded.
    if (const auto annulation = co_await boost::asio::this_coro::cancellation_state;
        annulation.cancelled() != boost::asio::cancellation_type::none) {
        co_return;
    }

    auto prise = etat->verrou.verrouiller();
    const auto verrou = co_await std::move(prise);
    EtatMiroir& tenu = etat->etat;
    if (issue) {
        noter_fait(appli, fichier.chemin, fichier.taille, fichier.modifie, *issue);
        ++tenu.fichiers_faits;
        tenu.octets_faits += fichier.taille;
        {
            const std::lock_guard garde(erreurs->verrou);
            erreurs->erreurs.nombre = 0;
        }
        ligne_un_fichier_fait(cle_ligne, fichier.taille);
    } else if (!encore_la(fichier.chemin)) {
        journal::noter(appli, fmt::format("miroir : « {} » n'est plus là, rien à monter",
                                          registre::cle_de(fichier.chemin)));
    } else {
        const std::string& erreur = issue.error();
        ++tenu.echecs;
        journal::noter(appli, fmt::format("miroir : « {} » en échec ({})",
                                          registre::cle_de(fichier.chemin), erreur));
        noter_echec(appli, fichier, erreur);
        {
            const std::lock_guard garde(erreurs->verrou);
            compter_erreur(erreurs->erreurs, erreur);
        }
        ligne_un_echec(cle_ligne);
    }
    tenu.maj = maintenant_texte();
    enregistrer_de_passe(appli, tenu);
    socle::jalon("miroir:fichier_fini");
    // Every 25th file, and once more after the pass's last one, so that the panel's progress
    // line ends with the pass whatever its count.
    if (tenu.fichiers_faits % 25 == 0 ||
        (tenu.fichiers_total > 0 && tenu.fichiers_faits == tenu.fichiers_total)) {
        if (appli.a_une_coquille()) {
            const json progres{{"faits", tenu.fichiers_faits},
                               {"total", tenu.fichiers_total},
                               {"octets", tenu.octets_faits},
                               {"octets_total", tenu.octets_total}};
            (void)appli.coquille().emettre("miroir", progres.dump());
        }
        journal::noter(appli,
                       fmt::format("miroir : {} / {} fichiers, {} / {} octets", tenu.fichiers_faits,
                                   tenu.fichiers_total, tenu.octets_faits, tenu.octets_total));
    }
}

} // namespace velk::miroir
