// The mirror started by the set-up hook against the stand-in service: after its 20 s, the loop
// uploads the followed folder's project, brings the activity's other projects down into the same
// folder, catches up and stops, its mark cleared.

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <chrono>

#include "app/preparer.hpp"
#include "etat/registre.hpp"
#include "miroir/etat_miroir.hpp"
#include "miroir/marques.hpp"
#include "outils_service.hpp"
#include "plateforme/remplacements.hpp"
#include "programme_local.hpp"
#include "service/outils_service.hpp"
#include "socle/horloge.hpp"
#include "soutien/disque_ample.hpp"
#include "soutien/dossier_temporaire.hpp"
#include "soutien/empreinte_essai.hpp"
#include "veille/reglages.hpp"

namespace velk::essais {
namespace {

using namespace std::chrono_literals;
using soutien::DossierTemporaire;

// Runs the mirror from its start-up step to its end on a manual clock, with real files on disk and
// a real exchange with the service. The test prepares both sides, a local project folder and a
// project that exists just on the service, saves an active state, runs the step and then drives
// time forward until the loop has finished. It then checks the files, projects and stored objects.
// Settings are shared by the process, so they are forgotten before and after the test.
class MiroirDemarrage : public SuiteServiceLocal<MiroirDemarrage> {
protected:
    static void SetUpTestSuite() { demarrer_service({"--controle"}); }
    void SetUp() override {
        reglages::oublier_reglages();
        const std::string courriel = "boucle@velk.test";
        compte = nouveau_compte(s(), courriel);
        // A second activity with the account as member; the mirror follows this one, and its id is
        // used in the checks.
        org = s().controle("POST", "activites",
                           {{"nom", "Label"}, {"membres", {{{"utilisateur", compte.id}}}}})["id"];
        essai = appli_sur(s());
        ASSERT_NO_FATAL_FAILURE(connecter(s(), *essai, courriel));
        (void)registre::lire(essai->appli);
    }
    void TearDown() override {
        // The appli is destroyed before the settings are forgotten, so it cannot load them again
        // afterwards.
        essai.reset();
        reglages::oublier_reglages();
    }

    // A file under the root, written long ago so that no upload waits for its writer.
    void ecrire(const fs::path& relatif, const std::string& contenu) {
        const auto chemin = local.ecrire(fs::path("Racine") / relatif, contenu);
        const auto vieux = std::chrono::system_clock::now() - std::chrono::minutes(10);
        const auto s = std::chrono::duration_cast<std::chrono::seconds>(vieux.time_since_epoch());
        // The first entry leaves the access time alone and the second sets the modification time
        // to ten minutes ago.
        struct timespec temps[2] = {{0, UTIME_OMIT}, {static_cast<time_t>(s.count()), 0}};
        ASSERT_EQ(::utimensat(AT_FDCWD, chemin.c_str(), temps, 0), 0);
    }

    // Fields are destroyed in reverse order, so this replacement and the clock below are in place
    // before the appli exists and outlast it.
    plateforme::PoseRemplacements disque{soutien::disque_ample()};
    socle::horloge::Manuelle manuelle;
    DossierTemporaire local;
    Compte compte;
    std::string org;
    std::unique_ptr<soutien::AppliEssai> essai;
};

TEST_F(MiroirDemarrage, LEtatActifMonteSonProjetPuisLaDescenteApporteLesAutres) {
    const auto racine = local.chemin() / "Racine";
    ecrire("Clients/Démo/Démo.als", "set de démo");
    ecrire("Clients/Démo/kick.wav", "RIFF kick");
    // This project starts out on the service alone, so its file can reach the disk just by coming
    // down.
    const std::string single =
        s().controle("POST", "projets", {{"titre", "Single"}, {"org", org}})["id"];
    s().controle("POST", "fichiers",
                 {{"projet", single}, {"nom", "Single.wav"}, {"contenu", "la"}});
    // Ties the activity to its root folder. The double braces build a JSON object with the id as
    // its key, not an array of two strings.
    essai->dossier.ecrire("activites.json", json{{org, racine.string()}}.dump());
    miroir::EtatMiroir etat;
    etat.org = org;
    etat.racine = racine.string();
    // The active mark is what the start-up step needs to launch the loop; the last checks expect
    // it to be cleared.
    etat.actif = true;
    miroir::enregistrer_etat(essai->appli, etat);

    // Runs this one step, without the rest of the preparation. The size check makes a renamed step
    // fail here; an empty list would start nothing.
    std::vector<main::Etape> etape;
    for (const auto& e : main::etapes_preparation()) {
        if (e.nom == "miroir::lancer") {
            etape.push_back(e);
        }
    }
    ASSERT_EQ(etape.size(), 1U);
    ASSERT_TRUE(main::executer_etapes(essai->appli, etape));
    ASSERT_TRUE(miroir::miroir_en_cours.load());
    ASSERT_TRUE(manuelle.attendre_dormeurs(1));
    // One second short of the 20 s delay, so the journal must not show any mirror line yet; the
    // driving below supplies the rest.
    manuelle.avancer(19s);
    EXPECT_EQ(essai->journal().find("miroir : "), std::string::npos);

    const auto descendu = racine / "En cours/Single/Single.wav";
    // Time moves in steps of 1 s until both conditions hold. The file alone is not enough, since
    // it can arrive while the loop is still running, and the checks below need the finished state.
    EXPECT_GE(
        essais_service::conduire(
            manuelle, [&] { return fs::exists(descendu) && !miroir::miroir_en_cours.load(); }, 1s),
        0)
        << essai->journal() << s().journal();

    // The two files are Démo.als and kick.wav, the ones written under the root; Single.wav came
    // from the service.
    EXPECT_NE(essai->journal().find("miroir : passe finie, 2 / 2 fichiers, 0 échecs"),
              std::string::npos)
        << essai->journal();
    EXPECT_EQ(essai->journal().find("miroir " + org + " : pause"), std::string::npos);
    EXPECT_EQ(DossierTemporaire::lire(descendu), "la");
    std::set<std::string> titres;
    for (const auto& p : s().controle("GET", "lignes/projects")) {
        if (p["org_id"] == org) {
            titres.insert(p["title"].get<std::string>());
        }
    }
    EXPECT_EQ(titres, (std::set<std::string>{"Démo", "Single"}));
    // Looking up the stored objects by hash shows that the contents arrived, and not just the
    // project's row.
    std::set<std::string> empreintes;
    for (const auto& o : s().controle("GET", "objets")) {
        empreintes.insert(o["sha256"].get<std::string>());
    }
    EXPECT_TRUE(empreintes.contains(soutien::sha256("set de démo")));
    EXPECT_TRUE(empreintes.contains(soutien::sha256("RIFF kick")));
    // A clean pass switched the mirror off: no replay is scheduled.
    EXPECT_FALSE(miroir::etat_de_l_activite(essai->appli, org)->actif);
    EXPECT_EQ(essai->journal().find("échecs à rejouer"), std::string::npos);
}

} // namespace
} // namespace velk::essais
