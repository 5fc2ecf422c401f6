// One mirror pass in a process of its own, as the program runs it, for the tests that kill a pass
// at a chosen point and start it again.
//
//   essai_passe_enfant DONNEES SITE DOMAINE ORG ARRET [NOM=VALEUR ...]
//
// DONNEES is the data folder (its activites.json and mirror state made by the test), SITE and
// DOMAINE the stand-in's addresses, ORG the activity, the cookies the site's sign-in set. ARRET
// "point:n" stops the process at the n-th time the pass reaches that named point: it writes
// "ARRET point" and waits to be killed. "-" runs the pass to its end. The authority the stand-in
// signs with comes in VELK_CA. The pass's outcome is written as "FIN ok" or "FIN <error>".

#include <chrono>
#include <cstdio>
#include <future>
#include <iostream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <fmt/format.h>

#include "app/brancher.hpp"
#include "etat/journal.hpp"
#include "etat/registre.hpp"
#include "interface/acces.hpp"
#include "miroir/passe.hpp"
#include "miroir/reprise.hpp"
#include "noyau/appli.hpp"
#include "plateforme/essai/coquille_essai.hpp"
#include "socle/jalons.hpp"
#include "socle/runtime.hpp"

using namespace velk;

int main(int argc, char** argv) {
    if (argc < 6) {
        std::cerr << "usage : essai_passe_enfant DONNEES SITE DOMAINE ORG ARRET [NOM=VALEUR ...]\n";
        return 2;
    }
    const std::filesystem::path donnees = argv[1];
    const std::string org = argv[4];
    const std::string arret = argv[5];

    if (arret != "-") {
        const auto deux_points = arret.rfind(':');
        const std::string point = arret.substr(0, deux_points);
        const int rang = std::stoi(arret.substr(deux_points + 1));
        auto vus = std::make_shared<int>(0);
        socle::JALONS().poser([point, rang, vus](std::string_view atteint) {
            static std::mutex verrou;
            std::unique_lock garde(verrou);
            if (atteint != point || ++*vus != rang) {
                return;
            }
            std::cout << "ARRET " << point << std::endl;
            // Held here, the lock keeps every other thread that reaches a point with it.
            for (;;) {
                std::this_thread::sleep_for(std::chrono::hours(1));
            }
        });
    }

    plateforme::ReglagesCoquille reglages_coquille;
    reglages_coquille.arguments = {"velk-bureau"};
    plateforme::essai::CoquilleEssai coquille(reglages_coquille);
    auto reglages = app::Reglages::depuis_construction();
    reglages.autorite_supplementaire.clear();
    reglages.adresse_site = argv[2];
    reglages.domaine_base = argv[3];
    app::Appli appli(coquille, donnees, std::move(reglages), {"velk-bureau"});
    journal::noter_substitutions(appli);
    main::brancher(appli);

    plateforme::ReglagesFenetre fenetre;
    fenetre.etiquette = std::string(acces::FENETRE_PRINCIPALE);
    fenetre.prendre_focus = false;
    if (!coquille.creer_fenetre(fenetre)) {
        std::cerr << "pas de fenêtre\n";
        return 2;
    }
    for (int i = 6; i < argc; ++i) {
        const std::string paire = argv[i];
        const auto egal = paire.find('=');
        plateforme::Cookie c;
        c.nom = paire.substr(0, egal);
        c.valeur = paire.substr(egal + 1);
        c.domaine = "localhost";
        c.securise = true;
        c.http_seulement = true;
        coquille.ajouter_cookie(std::move(c));
    }

    // What the program does at its start, then the pass.
    miroir::retirer_temporaires(appli);
    (void)registre::lire(appli);
    std::string issue;
    {
        socle::Runtime::Options options;
        options.nom = "essai-passe";
        socle::Runtime runtime(options);
        auto fin = boost::asio::co_spawn(runtime.executeur(), miroir::passe(appli, org),
                                         boost::asio::use_future);
        if (fin.wait_for(std::chrono::minutes(5)) != std::future_status::ready) {
            std::cout << "FIN trop longue" << std::endl;
            return 1;
        }
        const auto resultat = fin.get();
        issue = resultat ? "ok" : resultat.error();
    }
    // As at the program's exit.
    registre::ecrire_avant_sortie(appli);
    std::cout << "FIN " << issue << std::endl;
    return 0;
}
