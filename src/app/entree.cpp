#include "app/entree.hpp"

#include <algorithm>
#include <cstdio>
#include <exception>
#include <mutex>

#include <fmt/format.h>

#include "app/barre.hpp"
#include "app/brancher.hpp"
#include "app/entree_pont.hpp"
#include "app/fenetre_principale.hpp"
#include "app/preparer.hpp"
#include "app/sortie.hpp"
#include "commandes/commandes.hpp"
#include "envois/depots.hpp"
#include "etat/chemins.hpp"
#include "etat/journal.hpp"
#include "interface/acces.hpp"
#include "interface/actifs.hpp"
#include "interface/configuration.hpp"
#include "interface/contexte_application.hpp"
#include "noyau/entree_valeurs.hpp"
#include "socle/systeme.hpp"

namespace velk::main {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view ECHEC_DEMARRAGE = "VELK n'a pas pu démarrer";

void ecrire_erreur(const Plateforme& plateforme, std::string_view ligne) {
    if (plateforme.erreurs) {
        plateforme.erreurs(ligne);
        return;
    }
    std::string texte(ligne);
    texte += '\n';
    // Before the journal exists (and for a start that never gets one), standard error is the
    // only place a failure can be told.
    plateforme::ecrire_erreur_standard(texte);
}

int echec_demarrage(const Plateforme& plateforme, std::string_view cause) {
    ecrire_erreur(plateforme, fmt::format("{} : {}", ECHEC_DEMARRAGE, cause));
    return CODE_ECHEC_DEMARRAGE;
}

// What stays alive once the shell has run: the process ends under the tasks and threads that
// still hold them, so nothing here is ever destroyed.
struct Tenue {
    std::shared_ptr<main::ContexteApplication> contexte;
    std::optional<InstanceTenue> instance;
    std::unique_ptr<plateforme::Coquille> coquille;
    std::unique_ptr<app::Appli> appli;
};

void garder_jusqu_a_la_fin(Tenue tenue) {
    static auto* gardees = new std::vector<Tenue>;
    static auto* verrou = new std::mutex;
    std::lock_guard v(*verrou);
    gardees->push_back(std::move(tenue));
}

// Asset keys start with "/"; the shell gives the address's path.
std::string chemin_ressource(std::string_view chemin) {
    std::string cle;
    if (chemin.empty() || chemin.front() != '/') {
        cle = "/";
    }
    cle += chemin;
    return cle;
}

plateforme::FournisseurRessources fournisseur_ressources(std::shared_ptr<ContexteApplication> c) {
    return [c](std::string_view chemin) -> std::optional<plateforme::Ressource> {
        const auto cle = chemin_ressource(chemin);
        auto octets = actifs::chercher(c->actifs, cle);
        if (!octets) {
            return std::nullopt;
        }
        return plateforme::Ressource{std::string(actifs::type_contenu(cle)),
                                     std::string(octets->begin(), octets->end())};
    };
}

plateforme::ControleAcces controle_acces(std::shared_ptr<ContexteApplication> c) {
    return [c](const plateforme::Invocation& invocation) {
        acces::Appel appel;
        appel.fenetre = invocation.fenetre;
        appel.genre = acces::genre_de_page(invocation.adresse_page);
        appel.adresse = invocation.adresse_page;
        appel.identifiant = invocation.commande;
        return acces::decider(c->regles, appel).has_value();
    };
}

} // namespace

void sur_seconde_instance(app::Appli& appli, const plateforme::Lancement& lancement) {
    auto& coquille = appli.coquille();
    (void)coquille.transmettre_liens(lancement.arguments);
    // The files it names are deposited as a first launch's are; the deposit waits on the
    // blocking pool, never on this loop.
    auto fichiers = fichiers_a_deposer(appli, lancement.arguments, lancement.dossier);
    if (!fichiers.empty()) {
        depots::lancer(appli, std::move(fichiers));
    }
    if (demande(lancement.arguments, OPTION_QUITTER)) {
        journal::noter(appli, "fin demandée par un autre lancement (--quitter)");
        coquille.quitter(0);
        return;
    }
    if (demande(lancement.arguments, OPTION_PANNEAU)) {
        ouvrir_etat_envois(appli);
        return;
    }
    if (demande(lancement.arguments, OPTION_RENDUS)) {
        ouvrir_rendus(appli);
        return;
    }
    // A main window closed while the program stayed in the tray is built again. When that fails
    // nothing is shown or said: the next launch tries again.
    const std::string principale(acces::FENETRE_PRINCIPALE);
    if (!coquille.fenetre_existe(principale) && !creer_fenetre_principale(appli)) {
        return;
    }
    montrer_fenetre(appli, principale);
}

int executer(const std::vector<std::string>& arguments, Plateforme plateforme,
             app::Reglages reglages) {
    // The application context: built once, before anything else.
    auto contexte = contexte_application(reglages);
    if (!contexte) {
        return echec_demarrage(
            plateforme,
            fmt::format("le contexte de l'application n'a pu être créé ({})", contexte.error()));
    }
    auto partage = std::make_shared<ContexteApplication>(std::move(*contexte));

    // Process-wide values, before any other thread of the program exists.
    poser_donnees_reprises({});
    noter_debut();

    const auto programme = arguments_du_programme(arguments);

    // The single instance first: a second launch hands over and ends before any state is read.
    std::optional<InstanceTenue> instance;
    if (plateforme.prendre_instance) {
        std::error_code ec;
        auto dossier = fs::current_path(ec);
        auto issue = plateforme.prendre_instance(plateforme::Lancement{programme, dossier});
        if (!issue) {
            return echec_demarrage(plateforme, issue.error());
        }
        if (!*issue) {
            return 0;
        }
        instance = std::move(**issue);
        // Nothing to end: this launch starts nothing either.
        if (demande(arguments, OPTION_QUITTER)) {
            if (instance->liberer) {
                instance->liberer();
            }
            ecrire_erreur(plateforme, "VELK ne tourne pas : rien à arrêter");
            return 0;
        }
    }

    if (!plateforme.creer_coquille) {
        return echec_demarrage(plateforme, "aucune coquille");
    }
    plateforme::ReglagesCoquille reglages_coquille;
    reglages_coquille.arguments = programme;
    reglages_coquille.schemas_liens = {std::string(configuration::SCHEMA_LIENS)};
    reglages_coquille.origine_site = reglages.adresse_site;
    auto coquille_construite = plateforme.creer_coquille(std::move(reglages_coquille));
    if (!coquille_construite) {
        return echec_demarrage(plateforme, coquille_construite.error());
    }
    if (!*coquille_construite) {
        return echec_demarrage(plateforme, "coquille absente");
    }
    std::unique_ptr<plateforme::Coquille> coquille = std::move(*coquille_construite);

    auto dossier_donnees = plateforme.dossier_donnees
                               ? plateforme.dossier_donnees
                               : chemins::dossier_donnees_plateforme(reglages.identifiant);
    // The data folder holds the session and the user's state: the user's alone from the start.
    if (dossier_donnees) {
        chemins::creer_dossier_donnees(*dossier_donnees, true);
    }
    auto appli = std::make_unique<app::Appli>(*coquille, std::move(dossier_donnees),
                                              std::move(reglages), programme);
    app::Appli& a = *appli;
    journal::noter_substitutions(a);
    a.installer(partage);
    // The floors below the disk follower, the tidying, adoption, the library and the mirror call
    // them through slots, filled before any command, task or page can reach them.
    brancher(a);
    // The seven managed state objects are registered here, in their order, as their
    // subsystems come (see noyau/appli.hpp).

    // Second launches: listened for now, handled on the loop once it runs.
    coquille->sur_seconde_instance(
        [&a](const plateforme::Lancement& l) { sur_seconde_instance(a, l); });
    if (instance) {
        auto* c = coquille.get();
        instance->ecouter([c](plateforme::Lancement l) { c->seconde_instance(std::move(l)); });
    }
    coquille->sur_schema(std::string(configuration::SCHEMA_PONT),
                         [&a](plateforme::RequeteSchema requete, plateforme::Repondeur repondeur) {
                             sur_requete_pont(a, std::move(requete), std::move(repondeur));
                         });
    coquille->sur_ressources(fournisseur_ressources(partage));
    coquille->sur_commande(commandes::gestionnaire(a), controle_acces(partage));
    coquille->sur_execution([&a](const plateforme::EvenementExecution& e) { sur_evenement(a, e); });

    if (plateforme.note_coquille) {
        journal::noter(a, *plateforme.note_coquille);
    }
    if (plateforme.declarer_liens) {
        if (auto declares = plateforme.declarer_liens(); !declares) {
            journal::noter(
                a, fmt::format("liens profonds : déclaration impossible ({})", declares.error()));
        }
    }
    if (plateforme.surveiller_fin) {
        auto* c = coquille.get();
        plateforme.surveiller_fin([c] { c->quitter(0); });
    }

    auto preparer_appli = plateforme.preparer ? plateforme.preparer : main::preparer;
    // --rendus: the renders window opens once the set-up hook has returned.
    const auto fin = coquille->executer([&a, &preparer_appli]() -> Resultat<void> {
        auto pret = preparer_appli(a);
        if (pret && demande(a.arguments(), OPTION_RENDUS)) {
            ouvrir_rendus(a);
        }
        return pret;
    });

    int code = fin.code;
    if (fin.echec_preparation) {
        code = echec_demarrage(plateforme, *fin.echec_preparation);
    } else if (fin.relancer) {
        // The lock goes first, so that the new copy cannot hand its launch to this dying one.
        if (instance && instance->liberer) {
            instance->liberer();
        }
        if (plateforme.relancer) {
            const auto erreur = plateforme.relancer(arguments);
            journal::noter(a, fmt::format("relance impossible : {}", erreur.message()));
        }
    }
    garder_jusqu_a_la_fin(
        Tenue{std::move(partage), std::move(instance), std::move(coquille), std::move(appli)});
    return code;
}

} // namespace velk::main
