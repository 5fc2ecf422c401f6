#include "app/preparer.hpp"

#include <algorithm>
#include <exception>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>

#include <fmt/format.h>

#include "alertes/alertes.hpp"
#include "alertes/barre.hpp"
#include "alertes/maj.hpp"
#include "app/barre.hpp"
#include "app/etapes_fenetre.hpp"
#include "app/evenements_fenetre.hpp"
#include "app/fenetre_principale.hpp"
#include "app/fils.hpp"
#include "app/infos_ableton.hpp"
#include "app/options.hpp"
#include "app/passe_studio.hpp"
#include "app/preparer_notificateur.hpp"
#include "app/suivi_bibliotheque.hpp"
#include "bibliotheque/bibliotheque_demarrage.hpp"
#include "bibliotheque/extension.hpp"
#include "bibliotheque/liberer.hpp"
#include "bibliotheque/menage.hpp"
#include "bibliotheque/stockage_passe.hpp"
#include "envois/depots.hpp"
#include "envois/envois.hpp"
#include "envois/envois_travailleur.hpp"
#include "envois/etat_montee.hpp"
#include "etat/journal.hpp"
#include "etat/paquet.hpp"
#include "interface/acces.hpp"
#include "interface/configuration.hpp"
#include "live/ableton.hpp"
#include "live/mon_logiciel.hpp"
#include "miroir/boucle.hpp"
#include "miroir/etat_miroir.hpp"
#include "miroir/recompte.hpp"
#include "miroir/reprise.hpp"
#include "noyau/appli.hpp"
#include "noyau/entree_valeurs.hpp"
#include "noyau/taches.hpp"
#include "ouvrir/verrou.hpp"
#include "plateforme/coquille.hpp"
#include "service/connexion.hpp"
#include "service/journal_envoi.hpp"
#include "service/reseau.hpp"
#include "service/veiller_session.hpp"
#include "socle/faute.hpp"
#include "socle/runtime.hpp"
#include "socle/systeme.hpp"
#include "studio/passage.hpp"
#include "suivi/canari.hpp"
#include "suivi/lancer_rangement.hpp"
#include "suivi/suivi_mac.hpp"
#include "suivi/suivi_site.hpp"
#include "veille/exports.hpp"
#include "veille/guet.hpp"
#include "veille/importation.hpp"
#include "veille/reglages.hpp"
#include "veille/titres.hpp"
#include "veille/veille.hpp"

namespace velk::main {

namespace asio = boost::asio;

namespace {

using G = GenreEtape;

Resultat<void> noter_reprise(Preparation& p) {
    const auto& reprises = DONNEES_REPRISES();
    if (!reprises.elements.empty()) {
        journal::noter(p.appli, fmt::format("données reprises depuis {} : {}", reprises.depuis,
                                            fmt::join(reprises.elements, ", ")));
    }
    return {};
}

Resultat<void> garder_fichiers_ligne_de_commande(Preparation& p) {
    std::error_code ec;
    p.fichiers_ligne_de_commande =
        fichiers_a_deposer(p.appli, p.appli.arguments(), std::filesystem::current_path(ec));
    return {};
}

Resultat<void> lancer_depot_ligne_de_commande(Preparation& p) {
    if (!p.fichiers_ligne_de_commande.empty()) {
        depots::lancer(p.appli, p.fichiers_ligne_de_commande);
    }
    return {};
}

Resultat<void> ouvrir_panneau_demande(Preparation& p) {
    if (demande(p.appli.arguments(), OPTION_PANNEAU)) {
        ouvrir_etat_envois(p.appli);
    }
    return {};
}

Resultat<void> annoncer_demarrage(Preparation& p) {
    journal::noter(p.appli, fmt::format("{} {} démarre", configuration::NOM_PRODUIT,
                                        p.appli.reglages().version));
    return {};
}

Resultat<void> lancer_miroir(Preparation& p) {
    // What a process killed in the middle of a state save left behind.
    miroir::retirer_temporaires(p.appli);
    miroir::lancer(p.appli, miroir::DELAI_DEMARRAGE);
    return {};
}

// The dry check and the clean-up, once the links check is over (at once when it never started).
Resultat<void> controler_registre(Preparation& p) {
    auto runtime = p.appli.runtime_coquille();
    if (!runtime) {
        return Echec(runtime.error());
    }
    auto& appli = p.appli;
    lancer_travail(appli, runtime->get(), [&appli, controles = p.registre] {
        auto travail = [&appli] {
            registre_a_blanc(appli);
            retirer_liens_fabriques(appli);
        };
        {
            std::lock_guard v(controles->verrou);
            if (controles->liens_lances && !controles->liens_faits) {
                controles->apres_les_liens = std::move(travail);
                return;
            }
        }
        travail();
    });
    return {};
}

Resultat<void> installer_panique(Preparation& p) {
    // Held by the application: when it goes, the process reporter goes back to standard error.
    p.appli.installer(std::make_shared<journal::RapporteurPanique>(p.appli));
    socle::installer_terminaison();
    return {};
}

Resultat<void> retours_de_depart(Preparation& p) {
    auto& appli = p.appli;
    // A sign-in return that finds the main window closed builds it as start-up does.
    appli.etat<connexion::CreateurFenetre>().installer(creer_fenetre_principale);
    // No list (it could not be read) and an empty one are the same here: nothing to answer.
    if (const auto liens = appli.coquille().liens_de_depart()) {
        for (const auto& lien : *liens) {
            connexion::retour_connexion(appli, lien);
        }
    }
    return {};
}

Resultat<void> ecouter_liens_profonds(Preparation& p) {
    auto& appli = p.appli;
    auto& coquille = appli.coquille();
    const auto ecoute = coquille.ecouter(
        std::string(plateforme::EVENEMENT_LIEN_PROFOND),
        [&appli](const std::string& charge) { connexion::sur_lien_profond(appli, charge); });
    a_l_arret(appli, [&coquille, ecoute] { coquille.oublier(ecoute); });
    return {};
}

// The focus may start an automatic update check.
Resultat<void> ecouter_focus(Preparation& p) {
    auto& appli = p.appli;
    ServicesFenetre services;
    services.verifier_maj = [&appli] { maj::lancer_verification_au_focus(appli); };
    return appli.coquille().sur_evenement_fenetre(acces::FENETRE_PRINCIPALE,
                                                  sur_focus(appli, std::move(services)));
}

// The close guard sees the upload queue: a pending entry hides the window instead of closing it.
Resultat<void> garder_la_fermeture(Preparation& p) {
    auto& appli = p.appli;
    ServicesFenetre services;
    services.envois_en_cours = [&appli] {
        auto& file = appli.etat<envois::File>();
        std::lock_guard v(file.verrou);
        return std::any_of(file.taches.begin(), file.taches.end(), [](const envois::Tache& t) {
            return t.etat == envois::EtatTache::aiguillage ||
                   t.etat == envois::EtatTache::attente || t.etat == envois::EtatTache::encours;
        });
    };
    return appli.coquille().sur_evenement_fenetre(acces::FENETRE_PRINCIPALE,
                                                  garder_fermeture(appli, std::move(services)));
}

Resultat<void> recharger_imports(Preparation& p) {
    importation::recharger(p.appli);
    return {};
}

Resultat<void> recharger_veilles(Preparation& p) {
    veille::charger(p.appli);
    return {};
}

// The folder watcher's thread, over the queue its system watcher fills.
Resultat<void> lancer_fil_veille(Preparation& p) {
    auto& appli = p.appli;
    auto file = std::make_shared<plateforme::FileVeille>();
    return appli.lancer_fil(
        [&appli, file](std::stop_token arret) { veille::guetter(appli, file, std::move(arret)); });
}

Resultat<void> recharger_envois(Preparation& p) {
    envois::recharger(p.appli);
    return {};
}

Resultat<void> recharger_suspendus(Preparation& p) {
    envois::recharger_suspendus(p.appli);
    return {};
}

Resultat<void> recharger_alertes(Preparation& p) {
    alertes::recharger(p.appli);
    return {};
}

// The notification receiver is filled here, before the first cycle: the shared notifier is
// only filled later, and a first cycle without a receiver would lose the start's low-disk
// notice for 12 hours.
boost::asio::awaitable<void> rafraichir_barre(app::Appli& appli) {
    (void)POSER_NOTIFICATION(appli).remplir(
        [&appli](const std::string& titre, const std::string& corps) {
            (void)appli.coquille().notifier(plateforme::Notification{titre, corps, {}});
        });
    barre::Receveurs receveurs;
    receveurs.textes = [&appli](const barre::Textes& t) {
        (void)LIGNES_BARRE(appli).appeler(t.rendus, t.synchro, t.titre);
    };
    receveurs.notification = [&appli](const std::string& titre, const std::string& corps) {
        (void)POSER_NOTIFICATION(appli).appeler(titre, corps);
    };
    return barre::rafraichir(appli, std::move(receveurs));
}

Resultat<void> remplir_notificateur(Preparation& p) {
    (void)NOTIFICATEUR(p.appli).remplir(notificateur_coquille(p.appli));
    return {};
}

// A disk follower for every followed mirror state: switched on, or still on the folder its
// activity follows (a clean pass switches a state off, and its folder stays followed).
Resultat<void> lancer_suivis_mac(Preparation& p) {
    for (const auto& etat : miroir::etats(p.appli)) {
        if (!etat.org.empty() && !etat.racine.empty() &&
            suivi_mac::racine_suivie(p.appli, etat.org, std::filesystem::path(etat.racine))) {
            auto lance =
                suivi_mac::lancer_fil_suivi(p.appli, etat.org, std::filesystem::path(etat.racine));
            if (!lance) {
                return lance;
            }
        }
    }
    // And where the program keeps linked projects outside those folders.
    suivi_mac::suivre_bibliotheque(p.appli);
    return {};
}

constexpr std::string_view NOM_RATTRAPAGES = "bibliotheque::rattraper_dossier";

// What the job of the last run of step `nom` started, added to the record.
void noter_suite(app::Appli& appli, std::string_view nom, const app::Lancements& lances) {
    auto& deroulement = appli.etat<Deroulement>();
    std::lock_guard v(deroulement.verrou);
    for (auto e = deroulement.etapes.rbegin(); e != deroulement.etapes.rend(); ++e) {
        if (e->nom == nom) {
            e->puis = lances;
            return;
        }
    }
}

// The links check, then one catch-up per link the registry knows, on the background run time.
Resultat<void> lancer_rattrapages(Preparation& p) {
    auto coquille = p.appli.runtime_coquille();
    if (!coquille) {
        return Echec(coquille.error());
    }
    auto fond = p.appli.runtime_fond();
    if (!fond) {
        return Echec(fond.error());
    }
    auto& appli = p.appli;
    auto controles = p.registre;
    {
        std::lock_guard v(controles->verrou);
        controles->liens_lances = true;
    }
    lancer_travail(appli, coquille->get(), [&appli, controles, &runtime_fond = fond->get()] {
        // The dry check runs after, whatever becomes of this one.
        struct Suite {
            ControlesRegistre& controles;
            ~Suite() {
                std::function<void()> apres;
                {
                    std::lock_guard v(controles.verrou);
                    controles.liens_faits = true;
                    apres.swap(controles.apres_les_liens);
                }
                if (apres) {
                    socle::corps_protege(apres)();
                }
            }
        } suite{*controles};
        app::CompteLancements compte;
        for (auto& [dossier, projet] : bibliotheque::liens_a_rattraper(appli)) {
            lancer_tache(appli, runtime_fond,
                         bibliotheque::rattraper(appli, std::move(dossier), std::move(projet)));
        }
        noter_suite(appli, NOM_RATTRAPAGES, compte.lus());
    });
    return {};
}

// Gives `etape` its number in the start-up order.
Etape n(int numero, Etape etape) {
    etape.numero = numero;
    return etape;
}

// Each step is labelled with the name the start-up order gives it; where the function that does
// the work has another name, the comment says which.
std::vector<Etape> construire_etapes() {
    return {
        n(1, dans_le_crochet("reprise des données", noter_reprise)),

        // Saved state, display, main window.
        n(2, dans_le_crochet("recharger envois.json", recharger_envois)),
        n(3, etape_moteur_web()),
        n(4, etape_reinitialisation_affichage()),
        n(5, etape_fenetre_principale()),
        n(6, etape_guet_affichage()), // only when the shell draws pages
        n(7, dans_le_crochet("main::sur_focus", ecouter_focus)),
        n(7, etape_sur_glisser_deposer({})),
        n(7, dans_le_crochet("main::garder_fermeture", garder_la_fermeture)),

        // Files given on the command line, uploads' suspended flag.
        n(8,
          dans_le_crochet("fichiers de la ligne de commande", garder_fichiers_ligne_de_commande)),
        n(9, dans_le_crochet("envois::SUSPENDUS", recharger_suspendus)),
        // Only when the command line named files; the deposit runs on the blocking pool.
        n(10, Etape{"depots::lancer", G::bloquant, lancer_depot_ligne_de_commande}),

        n(11, dans_le_crochet("VELK démarre", annoncer_demarrage)),

        // Background work: updates, tidying, mirror, followers, library, exports, locks, Live.
        n(12, tache_coquille("maj::boucle_verification", maj::boucle_verification)),
        // main::lancer_rangement: the command file, then the tidying loop on FOND.
        n(12, tache_coquille("rangement::guetter_commandes", lancer_rangement)),
        n(13, Etape{"miroir::lancer", G::tache_fond, lancer_miroir}),            // after 20 s
        n(14, tache_coquille("canari::boucle", canari::tache)),                  // canari::tache
        n(14, tache_coquille("suivi_site::boucle", suivi_site::suivre_le_site)), // suivre_le_site
        // One per followed mirror root.
        n(15, Etape{"suivi_mac::lancer_fil_suivi", G::fil, lancer_suivis_mac}),
        // bibliotheque::verifier_liens
        n(16, travail_bloquant("bibliotheque::examiner_liens", bibliotheque::verifier_liens)),
        // A blocking job: the links check, then one catch-up per link the registry knows.
        n(17, Etape{NOM_RATTRAPAGES, G::bloquant, lancer_rattrapages}),
        // bibliotheque::integrer: at once, then every 60 s.
        n(18, tache_fond("bibliotheque::integrer_en_attente", bibliotheque::integrer)),
        // bibliotheque::jeter_exports_envoyes
        n(18,
          tache_fond("bibliotheque::jeter_copies_montees", bibliotheque::jeter_exports_envoyes)),
        n(19, fil("exports::guetter_exports", exports::guetter)), // exports::guetter
        n(20, tache_coquille("verrou::veiller",                   // verrou::suivre_verrous
                             [](app::Appli& appli) { return verrou::suivre_verrous(appli); })),
        n(21, fil("ableton::guetter_live",
                  [](app::Appli& appli, std::stop_token arret) {
                      ableton::guetter_live(appli, std::move(arret));
                  })),
        n(21, etape_fil_dormant()),
        n(21, tache_fond("main::fil_accessibilite", fil_accessibilite)),

        // The registry's dry check and clean-up, after the links check.
        n(22, Etape{"registre à blanc et liens fabriqués", G::bloquant, controler_registre}),

        // Delayed and periodic jobs.
        n(23, tache_fond("miroir::rattrapage_periodique", // miroir::boucle_rattrapage
                         [](app::Appli& appli) { return miroir::boucle_rattrapage(appli); })),
        n(23, tache_fond("reglages::boucle", reglages::boucle)), // no first delay
        n(23, tache_fond("studio::boucle", // 60 s, the control, 180 s, then a turn every 600 s
                         [](app::Appli& appli) { return studio::boucle(appli); })),
        n(23, tache_fond("bibliotheque::corbeille_a_blanc", bibliotheque::corbeille_a_blanc)),
        n(23, tache_fond("main::passe_studio_differee", passe_studio_differee)), // after 600 s
        n(23,
          tache_fond("mon_logiciel::deviner_et_envoyer", // after 300 s
                     [](app::Appli& appli) { return mon_logiciel::deviner_et_envoyer(appli); })),
        n(23, tache_fond("logiciels::reparer_infos_ableton", logiciels::reparer_infos_ableton)),
        n(23, travail_bloquant("bibliotheque::epingler_acces_rapide",
                               bibliotheque::epingler_acces_rapide)),
        // main::stockage_periodique: after 600 s, then every 6 h.
        n(23, tache_fond("stockage::passe_periodique", main::stockage_periodique)),
        n(23, tache_fond("bibliotheque::liberer_une_fois", bibliotheque::liberer)), // liberer
        n(23, tache_fond("titres::nettoyer_une_fois", titres::nettoyer)), // titres::nettoyer
        n(24, etape_bibliotheque(fichiers::extension_presente())),

        // Journal, error reports, upload-state report.
        n(25, dans_le_crochet("journal::noter_panique", installer_panique)),
        n(26, tache_coquille("journal::envoyer_erreurs", journal::envoyer_erreurs)),
        n(26, tache_coquille("etat_montee::tache",
                             [](app::Appli& appli) {
                                 return etat_montee::tache(appli, miroir::recompter_dossiers);
                             })),

        // Deep links: those of this launch, then the listener for the rest of the run.
        n(27, dans_le_crochet("connexion::retour_connexion", retours_de_depart)),
        n(27, dans_le_crochet("connexion::sur_lien_profond", ecouter_liens_profonds)),

        // Tray, with its status task.
        n(28, dans_le_crochet("barre des tâches",
                              [](Preparation& p) { return construire_barre(p.appli); })),
        n(28, tache_coquille("barre::rafraichir", rafraichir_barre)),

        // The rest of the saved state, each before the work that uses it.
        n(29, dans_le_crochet("recharger imports.json", recharger_imports)),
        n(30, dans_le_crochet("recharger alertes.json", recharger_alertes)),
        n(31, tache_coquille("reseau::sonder", reseau::sonder)),
        n(32, dans_le_crochet("main::NOTIFICATEUR", remplir_notificateur)),
        n(33, tache_coquille("alertes::veiller", alertes::veiller)),
        n(34, dans_le_crochet("recharger veilles.json", recharger_veilles)),
        n(35, Etape{"veille::fil_veille", G::fil, lancer_fil_veille}), // veille::guetter
        n(36, tache_coquille("main::veiller_session", veiller_session)),
        n(36, tache_coquille("envois::travailleur", envois::travailleur)),

        // Asked on the command line (--panneau): the panel opens once everything runs, just
        // before the hook returns.
        n(37, dans_le_crochet("panneau demandé", ouvrir_panneau_demande)),
    };
}

} // namespace

Etape dans_le_crochet(std::string_view nom, std::function<Resultat<void>(Preparation&)> faire) {
    return Etape{nom, G::crochet, std::move(faire)};
}

Etape tache_coquille(std::string_view nom, Tache tache, std::source_location lieu) {
    return Etape{nom, G::tache_coquille,
                 [tache = std::move(tache), lieu](Preparation& p) -> Resultat<void> {
                     auto runtime = p.appli.runtime_coquille();
                     if (!runtime) {
                         return Echec(runtime.error());
                     }
                     lancer_tache(p.appli, runtime->get(), tache(p.appli), lieu);
                     return {};
                 }};
}

Etape tache_fond(std::string_view nom, Tache tache, std::source_location lieu) {
    return Etape{nom, G::tache_fond,
                 [tache = std::move(tache), lieu](Preparation& p) -> Resultat<void> {
                     auto runtime = p.appli.runtime_fond();
                     if (!runtime) {
                         return Echec(runtime.error());
                     }
                     lancer_tache(p.appli, runtime->get(), tache(p.appli), lieu);
                     return {};
                 }};
}

Etape etape_bibliotheque(bool extension) {
    if (extension) {
        return tache_coquille("fichiers::tache", fichiers::tache_extension); // tache_extension
    }
    return tache_fond("main::suivi_bibliotheque_periodique", suivi_bibliotheque_periodique);
}

Etape travail_bloquant(std::string_view nom, Travail travail, std::source_location lieu) {
    return Etape{nom, G::bloquant,
                 [travail = std::move(travail), lieu](Preparation& p) -> Resultat<void> {
                     auto runtime = p.appli.runtime_coquille();
                     if (!runtime) {
                         return Echec(runtime.error());
                     }
                     auto& appli = p.appli;
                     lancer_travail(
                         appli, runtime->get(), [&appli, travail] { travail(appli); }, lieu);
                     return {};
                 }};
}

Etape fil(std::string_view nom, CorpsFil corps, std::source_location lieu) {
    return Etape{nom, G::fil, [corps = std::move(corps), lieu](Preparation& p) {
                     auto& appli = p.appli;
                     return appli.lancer_fil(
                         [&appli, corps](std::stop_token arret) { corps(appli, std::move(arret)); },
                         lieu);
                 }};
}

const std::vector<Etape>& etapes_preparation() {
    static const auto* etapes = new std::vector<Etape>(construire_etapes());
    return *etapes;
}

std::vector<EtapeFaite> etapes_faites(app::Appli& appli) {
    auto& deroulement = appli.etat<Deroulement>();
    std::lock_guard v(deroulement.verrou);
    return deroulement.etapes;
}

namespace {

void noter_etape(app::Appli& appli, const Etape& etape, const app::Lancements& lances) {
    auto& deroulement = appli.etat<Deroulement>();
    std::lock_guard v(deroulement.verrou);
    deroulement.etapes.push_back(
        EtapeFaite{etape.numero, std::string(etape.nom), etape.genre, lances, {}});
}

} // namespace

Resultat<void> executer_etapes(app::Appli& appli, const std::vector<Etape>& etapes) {
    Preparation preparation{appli, {}};
    for (const auto& etape : etapes) {
        Resultat<void> resultat;
        app::CompteLancements compte;
        try {
            resultat = etape.faire(preparation);
        } catch (const std::exception& e) {
            resultat = Echec(fmt::format("{} : {}", etape.nom, e.what()));
        }
        noter_etape(appli, etape, compte.lus());
        if (!resultat) {
            // Without its threads the program cannot work: the start ends on the step that asked.
            if (resultat.error().starts_with(app::FIL_IMPOSSIBLE)) {
                resultat = Echec(fmt::format("{} : {}", etape.nom, resultat.error()));
                journal::noter(appli, resultat.error());
            }
            return resultat;
        }
    }
    return {};
}

Resultat<void> preparer(app::Appli& appli) {
    return executer_etapes(appli, etapes_preparation());
}

namespace {

// Readable as a deposit reads it: a file that opens for reading, or a folder that can be listed.
bool lisible(const std::filesystem::path& chemin) {
    std::error_code ec;
    const auto etat = std::filesystem::status(chemin, ec);
    if (ec) {
        return false;
    }
    if (std::filesystem::is_directory(etat)) {
        std::filesystem::directory_iterator liste(chemin, ec);
        return !ec;
    }
    std::ifstream flux(chemin, std::ios::binary);
    return flux.is_open();
}

} // namespace

FichiersLancement fichiers_du_lancement(const std::vector<std::string>& arguments,
                                        const std::filesystem::path& dossier) {
    FichiersLancement r;
    for (const auto& a : arguments_fichiers(arguments)) {
        std::filesystem::path chemin(a);
        if (chemin.is_relative() && !dossier.empty()) {
            chemin = dossier / chemin;
        }
        if (lisible(chemin)) {
            r.lisibles.push_back(chemin.lexically_normal());
        } else {
            r.refuses.push_back(a);
        }
    }
    return r;
}

std::vector<std::filesystem::path> fichiers_a_deposer(app::Appli& appli,
                                                      const std::vector<std::string>& arguments,
                                                      const std::filesystem::path& dossier) {
    auto fichiers = fichiers_du_lancement(arguments, dossier);
    if (fichiers.refuses.empty()) {
        return std::move(fichiers.lisibles);
    }
    for (const auto& a : fichiers.refuses) {
        journal::noter(appli, fmt::format("ligne de commande : « {} » ne désigne aucun fichier "
                                          "lisible, rien n'est déposé",
                                          a));
    }
    const auto corps =
        fichiers.refuses.size() == 1
            ? fmt::format("« {} » n'existe pas ou ne peut pas être lu : rien n'est déposé.",
                          fichiers.refuses.front())
            : fmt::format("{} fichiers n'existent pas ou ne peuvent pas être lus : « {} ». Rien "
                          "n'est déposé pour eux.",
                          fichiers.refuses.size(), fmt::join(fichiers.refuses, " », « "));
    if (auto envoi = appli.coquille().notifier({std::string(TITRE_FICHIER_ILLISIBLE), corps, {}});
        !envoi) {
        journal::noter(appli, fmt::format("ligne de commande : notification non affichée ({})",
                                          envoi.error()));
    }
    return std::move(fichiers.lisibles);
}

std::vector<std::filesystem::path>
fichiers_des_arguments(const std::vector<std::string>& arguments) {
    std::vector<std::filesystem::path> fichiers;
    for (std::size_t i = 1; i < arguments.size(); ++i) {
        if (plateforme::examiner(arguments[i])) {
            fichiers.emplace_back(arguments[i]);
        }
    }
    return fichiers;
}

} // namespace velk::main
