// The disk follower on real inotify against the stand-in service: a file renamed in a followed
// folder is renamed on the service, and the registry follows.

#include <gtest/gtest.h>

#include <fstream>
#include <thread>

#include "etat/empreinte.hpp"
#include "etat/registre.hpp"
#include "miroir/miroir.hpp"
#include "outils_service.hpp"
#include "plateforme/entree_disque.hpp"
#include "programme_local.hpp"
#include "socle/horloge.hpp"
#include "soutien/attendre.hpp"
#include "soutien/dossier_temporaire.hpp"
#include "suivi/suivi_mac.hpp"

namespace velk::essais {
namespace {

using namespace std::chrono_literals;

class SuiviDuMac : public SuiteServiceLocal<SuiviDuMac> {
protected:
    static void SetUpTestSuite() { demarrer_service({"--controle", "--demo"}); }
};

TEST_F(SuiviDuMac, UnFichierRenommeLEstSurLeSiteEtLeRegistreSuit) {
    const auto demo = projet_demo(s());
    ASSERT_FALSE(demo.id.empty());
    (void)s().controle("POST", "fichiers",
                       {{"projet", demo.id}, {"nom", "Kick.wav"}, {"contenu", "boum"}});
    std::string fichier;
    for (const auto& l : s().controle("GET", "lignes/files")) {
        if (l["project_id"] == demo.id && l["name"] == "Kick.wav") {
            fichier = l["id"];
        }
    }
    ASSERT_FALSE(fichier.empty());

    socle::horloge::Manuelle manuelle;
    auto essai = appli_sur(s());
    ASSERT_NO_FATAL_FAILURE(connecter_demo(s(), *essai));
    soutien::DossierTemporaire arbre;
    const auto racine = arbre / "Demo";
    const auto projet = racine / "en cours" / "Maquette";
    const auto kick = arbre.ecrire("Demo/en cours/Maquette/Kick.wav", "boum");
    registre::Registre r;
    r.projets[projet.string()] = demo.id;
    const auto etat_kick = plateforme::examiner_entree(kick);
    registre::Fiche f{fichier, demo.id, 1, *empreinte::calculer(kick, 4), 4, etat_kick->modifie,
                      "site"};
    r.fichiers[kick.string()] = f;
    essai->dossier.ecrire("dossier.json", registre::encoder(r));
    (void)registre::lire(essai->appli);
    miroir::EtatMiroir etat;
    etat.org = demo.org;
    etat.racine = racine.string();
    etat.actif = true;
    miroir::enregistrer_etat(essai->appli, etat);

    ASSERT_TRUE(suivi_mac::lancer_fil_suivi(essai->appli, demo.org, racine));
    ASSERT_TRUE(soutien::attendre_que([&] {
        return essai->journal().find("suivi du Mac " + demo.org + " : «") != std::string::npos;
    }));
    std::filesystem::rename(kick, projet / "Grosse caisse.wav");

    const auto nom_sur_le_site = [&] {
        for (const auto& l : s().controle("GET", "lignes/files")) {
            if (l["id"] == fichier) {
                return l["name"].get<std::string>();
            }
        }
        return std::string();
    };
    bool renomme = false;
    for (int i = 0; i < 100 && !renomme; ++i) {
        manuelle.avancer(1s);
        std::this_thread::sleep_for(100ms);
        renomme = nom_sur_le_site() == "Grosse caisse.wav";
    }
    EXPECT_TRUE(renomme) << essai->journal();
    ASSERT_TRUE(soutien::attendre_que([&] {
        return registre::lire(essai->appli)
            ->fichiers.contains((projet / "Grosse caisse.wav").string());
    })) << essai->journal();
    EXPECT_FALSE(registre::lire(essai->appli)->fichiers.contains(kick.string()));
}

} // namespace
} // namespace velk::essais
