// The display checks and the display watchdog, over the headless shell and hand-moved time.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <future>
#include <thread>

#include "app/affichage.hpp"
#include "plateforme/dossiers.hpp"
#include "socle/horloge.hpp"
#include "soutien/appli_essai.hpp"
#include "soutien/dossier_temporaire.hpp"

namespace velk {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// --- The engine's line ------------------------------------------------------------------------

TEST(Affichage, LaLigneDuMoteurDitSiLaVueTourneSansGpu) {
    soutien::AppliEssai essai;
    essai.coquille.regler_version_moteur_web("2.50.6");
    affichage::noter_moteur(essai.appli);
    // The newline right after the version matters: it proves that no mention of the GPU follows
    // while the marker file is absent.
    EXPECT_NE(essai.journal().find("affichage : WebKitGTK 2.50.6\n"), std::string::npos);

    // The file is empty; its mere presence adds "sans GPU" to the line.
    essai.dossier.ecrire("affichage-sans-gpu", "");
    affichage::noter_moteur(essai.appli);
    EXPECT_NE(essai.journal().find("affichage : WebKitGTK 2.50.6, sans GPU\n"), std::string::npos);

    // A version that cannot be obtained is logged as an error with its reason, and noter_moteur
    // still returns normally.
    essai.coquille.echouer("version_moteur_web", "bibliothèque absente");
    affichage::noter_moteur(essai.appli);
    EXPECT_NE(
        essai.journal().find("erreur affichage : WebKitGTK introuvable (bibliothèque absente)"),
        std::string::npos);
}

// --- The reset of the web view's data -------------------------------------------------------

struct Reinitialisation : ::testing::Test {
    // The cookie file lies inside the data folder that a reset empties, so keeping the session
    // means moving it out of the way first.
    plateforme::DossiersVueWeb dossiers() const {
        return {vues / "donnees/vue-web", vues / "cache/vue-web",
                vues / "donnees/vue-web/cookies.sqlite"};
    }
    // The request is the file's presence in the application's data folder, outside the web view's
    // own folders.
    void demander() { essai.dossier.ecrire("affichage-reinitialiser", ""); }
    fs::path w() const { return dossiers().donnees; }
    // The side folder where the session waits during a reset. It sits beside the data folder, not
    // in it, or it would be deleted with the rest.
    fs::path s() const { return vues / "donnees/vue-web-session"; }

    soutien::AppliEssai essai;
    soutien::DossierTemporaire place;
    // Initialised from place, so it must stay declared after it.
    fs::path vues = place.chemin();
};

TEST_F(Reinitialisation, SansDemandeRienNeBouge) {
    place.ecrire("donnees/vue-web/storage/x", "page");
    affichage::reinitialiser_si_demande(essai.appli, dossiers());
    EXPECT_TRUE(fs::exists(w() / "storage/x"));
    EXPECT_EQ(essai.journal(), "");
}

TEST_F(Reinitialisation, VideLaVueEnGardantLaSession) {
    place.ecrire("donnees/vue-web/cookies.sqlite", "session");
    // SQLite's journal can be needed to recover the database, so the two files must be kept
    // together.
    place.ecrire("donnees/vue-web/cookies.sqlite-journal", "journal");
    place.ecrire("donnees/vue-web/storage/local.db", "page");
    place.ecrire("cache/vue-web/WebKitCache/x", "cache");
    // What an interrupted reset left behind goes first.
    place.ecrire("donnees/vue-web-session/ancien", "reste");
    demander();
    affichage::reinitialiser_si_demande(essai.appli, dossiers());

    // The request is used up; left in place, it would wipe the view again at the next call.
    EXPECT_FALSE(fs::exists(essai.donnees() / "affichage-reinitialiser"));
    EXPECT_EQ(soutien::DossierTemporaire::lire(w() / "cookies.sqlite"), "session");
    EXPECT_EQ(soutien::DossierTemporaire::lire(w() / "cookies.sqlite-journal"), "journal");
    std::vector<std::string> restes;
    // The walk lists folders as well as files, so even an empty "storage" folder left behind would
    // fail the comparison.
    for (const auto& e : fs::recursive_directory_iterator(w())) {
        restes.push_back(e.path().filename().string());
    }
    // Directory iteration has no defined order, so the names are sorted before comparing.
    std::sort(restes.begin(), restes.end());
    EXPECT_EQ(restes, (std::vector<std::string>{"cookies.sqlite", "cookies.sqlite-journal"}));
    EXPECT_FALSE(fs::exists(s()));
    EXPECT_FALSE(fs::exists(dossiers().cache));
    EXPECT_NE(essai.journal().find("affichage : données de la vue web vidées, session gardée"),
              std::string::npos);

    // Once per request.
    place.ecrire("donnees/vue-web/storage/local.db", "page");
    // No new request was made, so the page data written just above must survive this call.
    affichage::reinitialiser_si_demande(essai.appli, dossiers());
    EXPECT_TRUE(fs::exists(w() / "storage/local.db"));
}

// With neither data nor cache to clear, the reset still succeeds: the request is removed and the
// usual line is logged.
TEST_F(Reinitialisation, SansDonneesLaDemandeEstQuandMemeSatisfaite) {
    demander();
    affichage::reinitialiser_si_demande(essai.appli, dossiers());
    EXPECT_FALSE(fs::exists(s()));
    EXPECT_FALSE(fs::exists(essai.donnees() / "affichage-reinitialiser"));
    EXPECT_NE(essai.journal().find("affichage : données de la vue web vidées, session gardée"),
              std::string::npos);
}

TEST_F(Reinitialisation, LaSessionLaisseeParUnEchecRevientAvantToutEffacement) {
    // A reset cut short after deleting W: the only copy of the sign-in is in S.
    place.ecrire("donnees/vue-web/storage/x", "page");
    place.ecrire("donnees/vue-web-session/cookies.sqlite", "la seule copie");
    demander();
    affichage::reinitialiser_si_demande(essai.appli, dossiers());
    EXPECT_EQ(soutien::DossierTemporaire::lire(w() / "cookies.sqlite"), "la seule copie");
    // Rescuing the session does not replace the reset: the page data is still cleared, and S is
    // removed once its copy is back in W.
    EXPECT_FALSE(fs::exists(w() / "storage/x"));
    EXPECT_FALSE(fs::exists(s()));
}

TEST_F(Reinitialisation, UnEchecEstNoteEtLaSessionResteQuelquePart) {
    place.ecrire("donnees/vue-web/cookies.sqlite", "session");
    // An item that cannot be copied (a folder where the file should be) stops the save.
    place.ecrire("donnees/vue-web/cookies.sqlite-journal/x", "");
    demander();
    affichage::reinitialiser_si_demande(essai.appli, dossiers());
    EXPECT_NE(essai.journal().find("erreur affichage : réinitialisation impossible ("),
              std::string::npos)
        << essai.journal();
    // The save failed before anything was deleted, so the original cookie file is still in W.
    // Deleting first would have lost the sign-in.
    EXPECT_EQ(soutien::DossierTemporaire::lire(w() / "cookies.sqlite"), "session");
}

// --- The watchdog -------------------------------------------------------------------------------

// The watchdog on its own thread, over hand-moved time.
struct Guet : ::testing::Test {
    // The flag is shared by the whole process, so each test clears it before and after; a true
    // value left by one test would stop the next watchdog at once.
    Guet() { affichage::PREMIER_RENDU.store(false); }
    // The thread is stopped and joined before the flag is cleared, so the watchdog cannot still be
    // reading it or using the fixture's members.
    ~Guet() override {
        fil.request_stop();
        if (fil.joinable()) {
            fil.join();
        }
        affichage::PREMIER_RENDU.store(false);
    }

    void demarrer(app::Appli& appli) {
        // The thread holds its own share of the promise, and its completion tells the test that
        // the watchdog has returned.
        fin = std::make_shared<std::promise<void>>();
        termine = fin->get_future();
        fil = std::jthread([&appli, f = fin](std::stop_token arret) {
            affichage::guetter_premier_rendu(appli, arret);
            f->set_value();
        });
        // Time may move only once the watchdog sleeps on the manual clock; advancing earlier could
        // let it start its ten seconds after the jump and never wake.
        ASSERT_TRUE(horloge.attendre_dormeurs(1));
    }
    // Ten seconds pass; then either the watchdog sleeps again or it has ended.
    void dix_secondes() {
        horloge.avancer(10s);
        // The limit is in real time because the manual clock moves only by hand. Reaching it
        // returns quietly, and the test's own checks then report the problem.
        const auto limite = std::chrono::steady_clock::now() + 10s;
        while (std::chrono::steady_clock::now() < limite) {
            if (termine.wait_for(10ms) == std::future_status::ready || horloge.dormeurs() > 0) {
                return;
            }
        }
    }
    bool fini() { return termine.wait_for(5s) == std::future_status::ready; }

    socle::horloge::Manuelle horloge;
    soutien::AppliEssai essai;
    std::shared_ptr<std::promise<void>> fin;
    std::future<void> termine;
    std::jthread fil;
};

TEST_F(Guet, UnePagePeinteArreteLeGuetSansRienFaire) {
    demarrer(essai.appli);
    // Set while the watchdog sleeps, so it finds the page painted when it wakes.
    affichage::PREMIER_RENDU.store(true);
    dix_secondes();
    ASSERT_TRUE(fini());
    EXPECT_EQ(essai.journal(), "");
    EXPECT_FALSE(fs::exists(essai.donnees() / "affichage-sans-gpu"));
    EXPECT_EQ(essai.coquille.relances_demandees(), 0);
}

TEST_F(Guet, RienDePeintRelanceSansGpu) {
    demarrer(essai.appli);
    dix_secondes();
    ASSERT_TRUE(fini());
    const auto j = essai.journal();
    EXPECT_NE(j.find("erreur affichage : rien de peint en 10 s, relance sans GPU\n"),
              std::string::npos);
    // The first and last positions are equal, so the message appears exactly once.
    EXPECT_EQ(j.find("relance sans GPU"), j.rfind("relance sans GPU"));
    // This marker makes the next start run without the GPU, and it must exist by the time the
    // relaunch is requested.
    EXPECT_TRUE(fs::exists(essai.donnees() / "affichage-sans-gpu"));
    EXPECT_EQ(fs::file_size(essai.donnees() / "affichage-sans-gpu"), 0U);
    EXPECT_EQ(essai.coquille.relances_demandees(), 1);
    EXPECT_TRUE(essai.coquille.dialogues().empty());
}

TEST_F(Guet, MemeSansGpuLUtilisateurChoisit) {
    // With the marker already there, a relaunch without the GPU would change nothing, so the
    // watchdog asks the user instead.
    essai.dossier.ecrire("affichage-sans-gpu", "");
    demarrer(essai.appli);
    dix_secondes();
    // No answer scripted: the headless dialog comes back closed, the browser's choice.
    ASSERT_TRUE(fini());
    const auto d = essai.coquille.dialogues();
    ASSERT_EQ(d.size(), 1U);
    EXPECT_EQ(d[0].message.titre, "Affichage bloqué");
    // The size is in bytes, not letters: in UTF-8 an accented letter such as "é" takes two.
    EXPECT_EQ(d[0].message.texte.size(), 175U);
    EXPECT_EQ(d[0].message.boutons,
              (std::vector<std::string>{"Réessayer", "Réinitialiser l'affichage",
                                        "Ouvrir dans le navigateur"}));
    EXPECT_EQ(d[0].message.genre, plateforme::GenreMessage::avertissement);
    EXPECT_EQ(essai.coquille.adresses_ouvertes(),
              std::vector<std::string>{essai.appli.reglages().adresse_site + "/app"});
    const auto j = essai.journal();
    EXPECT_NE(j.find("erreur affichage : rien de peint en 10 s, même sans GPU"), std::string::npos);
    EXPECT_NE(j.find("affichage : « Ouvrir dans le navigateur »"), std::string::npos);
    EXPECT_EQ(essai.coquille.relances_demandees(), 0);
}

TEST_F(Guet, ReessayerRechargeEtUnePeintureEnsuiteArreteLeGuet) {
    essai.dossier.ecrire("affichage-sans-gpu", "");
    // "Réessayer" reloads the main window, so one with this label must exist for the reload to be
    // counted.
    plateforme::ReglagesFenetre r;
    r.etiquette = "principale";
    ASSERT_TRUE(essai.coquille.creer_fenetre(r));
    // Answers are button positions from 0, so 0 is "Réessayer"; the next test scripts 1 for
    // "Réinitialiser l'affichage".
    essai.coquille.repondre_message({0});
    demarrer(essai.appli);
    dix_secondes();
    // After a reload the watchdog goes back to sleep for another round, so the thread has not
    // ended yet and a second ten seconds are needed.
    EXPECT_EQ(essai.coquille.fenetre("principale")->rechargements, 1);
    EXPECT_NE(essai.journal().find("affichage : « Réessayer »"), std::string::npos);
    affichage::PREMIER_RENDU.store(true);
    dix_secondes();
    ASSERT_TRUE(fini());
    EXPECT_EQ(essai.coquille.dialogues().size(), 1U);
}

TEST_F(Guet, ReinitialiserDemandeLaRemiseAZeroEtRelance) {
    essai.dossier.ecrire("affichage-sans-gpu", "");
    essai.coquille.repondre_message({1});
    demarrer(essai.appli);
    dix_secondes();
    ASSERT_TRUE(fini());
    // The watchdog only leaves the request and relaunches; the clearing itself belongs to
    // reinitialiser_si_demande. The marker for running without the GPU stays, so the relaunch
    // keeps that mode.
    EXPECT_TRUE(fs::exists(essai.donnees() / "affichage-reinitialiser"));
    EXPECT_EQ(fs::file_size(essai.donnees() / "affichage-reinitialiser"), 0U);
    EXPECT_TRUE(fs::exists(essai.donnees() / "affichage-sans-gpu"));
    EXPECT_EQ(essai.coquille.relances_demandees(), 1);
    EXPECT_NE(essai.journal().find("affichage : « Réinitialiser l'affichage »"), std::string::npos);
}

TEST_F(Guet, SansMarqueurPossiblePasDeRelanceEnBoucle) {
    // A data folder that cannot be made: a file stands in its place.
    soutien::DossierTemporaire ailleurs;
    // No folder can be created beneath a plain file, so the marker cannot be written.
    ailleurs.ecrire("fichier", "");
    soutien::AppliEssai autre;
    app::Appli appli(autre.coquille, ailleurs / "fichier/donnees");
    demarrer(appli);
    dix_secondes();
    ASSERT_TRUE(fini());
    // Without a marker, the relaunched program would not know that the GPU was already given up
    // and could relaunch again without end. The dialog is shown instead, although the first
    // fallback was never tried.
    EXPECT_EQ(autre.coquille.relances_demandees(), 0);
    ASSERT_EQ(autre.coquille.dialogues().size(), 1U);
    EXPECT_EQ(autre.coquille.dialogues()[0].message.titre, "Affichage bloqué");
}

} // namespace
} // namespace velk
