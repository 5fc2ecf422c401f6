// The disk follower across an exit, on real inotify against the stand-in service: a rename the
// program had no time to replay, or whose replay it left halfway, reaches the service once the
// program starts again, as a rename of the same file.

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "etat/empreinte.hpp"
#include "etat/registre.hpp"
#include "miroir/etat_miroir.hpp"
#include "outils_service.hpp"
#include "plateforme/entree_disque.hpp"
#include "programme_local.hpp"
#include "socle/horloge.hpp"
#include "soutien/attendre.hpp"
#include "soutien/dossier_temporaire.hpp"
#include "suivi/suivi_mac.hpp"
#include "suivi/suivi_mac_lots_sauves.hpp"

namespace velk::essais {
namespace {

using namespace std::chrono_literals;

// What an exit leaves in the data folder: its files as they stand (the journal aside).
void copier_donnees(const fs::path& de, const fs::path& vers) {
    soutien::DossierTemporaire::copier_en_marche(de, vers, "journal.txt");
}

class SuiviDuMacSortie : public SuiteServiceLocal<SuiviDuMacSortie> {
protected:
    static void SetUpTestSuite() { demarrer_service({"--controle", "--demo"}); }

    void TearDown() override { suivi_mac::couper_rejeu_pour_essai({}); }

    socle::horloge::Manuelle manuelle;
    soutien::DossierTemporaire arbre;
    soutien::DossierTemporaire sauvegarde;
    fs::path racine = arbre / "Demo";
    fs::path projet = racine / "en cours" / "Maquette";
    ProjetDemo demo;
    std::string fichier;
    std::string nom;

    // A file of the demo project on the service, and on this computer with its registry entry.
    void SetUp() override {
        demo = projet_demo(s());
        ASSERT_FALSE(demo.id.empty());
        nom = ::testing::UnitTest::GetInstance()->current_test_info()->name();
        nom = nom.substr(0, 12) + ".wav";
        (void)s().controle("POST", "fichiers",
                           {{"projet", demo.id}, {"nom", nom}, {"contenu", "boum " + nom}});
        for (const auto& l : s().controle("GET", "lignes/files")) {
            if (l["project_id"] == demo.id && l["name"] == nom) {
                fichier = l["id"];
            }
        }
        ASSERT_FALSE(fichier.empty());
    }

    std::unique_ptr<soutien::AppliEssai> demarrer(bool premier) {
        auto essai = appli_sur(s());
        connecter_demo(s(), *essai);
        if (premier) {
            const auto chemin = arbre.ecrire("Demo/en cours/Maquette/" + nom, "boum " + nom);
            registre::Registre r;
            r.projets[projet.string()] = demo.id;
            const auto etat = plateforme::examiner_entree(chemin);
            const auto taille = static_cast<std::uint64_t>(fs::file_size(chemin));
            r.fichiers[chemin.string()] = {
                fichier, demo.id,       1,     *empreinte::calculer(chemin, taille),
                taille,  etat->modifie, "site"};
            essai->dossier.ecrire("dossier.json", registre::encoder(r));
            miroir::EtatMiroir m;
            m.org = demo.org;
            m.racine = racine.string();
            m.actif = true;
            miroir::enregistrer_etat(essai->appli, m);
        } else {
            copier_donnees(sauvegarde.chemin(), essai->donnees());
        }
        (void)registre::lire(essai->appli);
        EXPECT_TRUE(suivi_mac::lancer_fil_suivi(essai->appli, demo.org, racine));
        EXPECT_TRUE(soutien::attendre_que([&] {
            return essai->journal().find("suivi du Mac " + demo.org + " : «") != std::string::npos;
        }));
        return essai;
    }

    // The service's live files of the project that are this test's file or bear one of its
    // names: (identifier, name).
    std::vector<std::pair<std::string, std::string>> vivants(const std::vector<std::string>& noms) {
        std::vector<std::pair<std::string, std::string>> v;
        for (const auto& l : s().controle("GET", "lignes/files")) {
            const auto n = l["name"].get<std::string>();
            if (l["project_id"] == demo.id && l["deleted_at"].is_null() &&
                (l["id"] == fichier || std::find(noms.begin(), noms.end(), n) != noms.end())) {
                v.emplace_back(l["id"], n);
            }
        }
        return v;
    }
    // Moves time on until `fait` holds, a second at a time.
    bool faire_passer(const std::function<bool()>& fait) {
        for (int i = 0; i < 100; ++i) {
            if (fait()) {
                return true;
            }
            manuelle.avancer(1s);
            std::this_thread::sleep_for(100ms);
        }
        return fait();
    }
    // The registry's entries for the test's file.
    std::vector<std::string> lignes_du_registre(soutien::AppliEssai& essai) {
        std::vector<std::string> l;
        for (const auto& [cle, f] : registre::lire(essai.appli)->fichiers) {
            if (f.fichier == fichier) {
                l.push_back(cle);
            }
        }
        return l;
    }
};

TEST_F(SuiviDuMacSortie, UnRenommagePasEncoreRejoueALaSortieLEstAuDemarrage) {
    const auto ancien = projet / nom;
    const auto nouveau = projet / ("Renommé " + nom);
    {
        auto essai = demarrer(true);
        fs::rename(ancien, nouveau);
        // The batch is open (and saved) but time stands still: it never closes in this run.
        ASSERT_TRUE(soutien::attendre_que([&] {
            return soutien::DossierTemporaire::lire(essai->donnees() / "suivi-lots.json")
                       .find(nouveau.filename().string()) != std::string::npos;
        })) << essai->journal();
        copier_donnees(essai->donnees(), sauvegarde.chemin());
    }
    ASSERT_EQ(vivants({}), (std::vector<std::pair<std::string, std::string>>{{fichier, nom}}));

    auto essai = demarrer(false);
    ASSERT_TRUE(faire_passer([&] {
        return vivants({}) == std::vector<std::pair<std::string, std::string>>{
                                  {fichier, nouveau.filename().string()}};
    })) << essai->journal();
    ASSERT_TRUE(soutien::attendre_que([&] {
        return lignes_du_registre(*essai) == std::vector{nouveau.string()};
    })) << essai->journal();
    // Renamed, never sent up again as a new file.
    EXPECT_EQ(vivants({nouveau.filename().string()}).size(), 1U);
}

TEST_F(SuiviDuMacSortie, UnRejeuCoupeAvantLeRegistrePuisUnRenommageDonnentUneLigneRenommee) {
    const auto ancien = projet / nom;
    const auto deuxieme = projet / ("Deux " + nom);
    const auto troisieme = projet / ("Trois " + nom);
    {
        auto essai = demarrer(true);
        std::atomic<bool> coupe{false};
        // The exit: the service call went through, nothing of the registry yet.
        suivi_mac::couper_rejeu_pour_essai([&](const fs::path&) {
            copier_donnees(essai->donnees(), sauvegarde.chemin());
            coupe = true;
            return true;
        });
        fs::rename(ancien, deuxieme);
        ASSERT_TRUE(faire_passer([&] { return coupe.load(); })) << essai->journal();
        suivi_mac::couper_rejeu_pour_essai({});
    }
    ASSERT_EQ(vivants({}), (std::vector<std::pair<std::string, std::string>>{
                               {fichier, deuxieme.filename().string()}}));

    auto essai = demarrer(false);
    ASSERT_TRUE(faire_passer([&] {
        return lignes_du_registre(*essai) == std::vector{deuxieme.string()};
    })) << essai->journal();
    fs::rename(deuxieme, troisieme);
    const std::vector<std::string> noms{nom, deuxieme.filename().string(),
                                        troisieme.filename().string()};
    ASSERT_TRUE(faire_passer([&] {
        return vivants(noms) == std::vector<std::pair<std::string, std::string>>{
                                    {fichier, troisieme.filename().string()}};
    })) << essai->journal();
    ASSERT_TRUE(soutien::attendre_que([&] {
        return lignes_du_registre(*essai) == std::vector{troisieme.string()};
    })) << essai->journal();
    const auto disque =
        registre::decoder(soutien::DossierTemporaire::lire(essai->donnees() / "dossier.json"));
    ASSERT_TRUE(disque);
    EXPECT_TRUE(disque->fichiers.contains(troisieme.string()));
    EXPECT_FALSE(disque->fichiers.contains(deuxieme.string()));
    EXPECT_FALSE(disque->fichiers.contains(ancien.string()));
}

} // namespace
} // namespace velk::essais
