// The follower of an opened project's folder, over the watcher's test double and hand-moved time.

#include "ouvrir/suivi_ouverture.hpp"

#include <algorithm>
#include <thread>

#include <gtest/gtest.h>

#include "bibliotheque/racine.hpp"
#include "ouvrir/dossiers_deplaces.hpp"
#include "ouvrir/montee.hpp"
#include "plateforme/essai/veilleur_essai.hpp"
#include "plateforme/remplacements.hpp"
#include "service/reseau.hpp"
#include "socle/horloge.hpp"
#include "soutien/appli_essai.hpp"
#include "soutien/attendre.hpp"
#include "soutien/dossier_temporaire.hpp"
#include "soutien/textes_essai.hpp"
#include "veille/exports.hpp"

namespace velk::ouvrir {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using plateforme::ChangementFichier;
using plateforme::GenreChangement;

// One batch as the follower handed it over: the folder it followed at that moment and the two
// lists of paths, first and second in order.
struct Lot {
    fs::path dossier;
    std::vector<fs::path> premiers, seconds;
};

// The follower runs on its own thread while the test moves the clock. The mutex guards the batches
// and the count of failures, which both threads touch.
struct Suivi : ::testing::Test {
    socle::horloge::Manuelle manuelle;
    plateforme::essai::AtelierVeilleurs atelier;
    // While this is in place, new watchers come from the test double; emptying it brings back the
    // system's watcher.
    std::optional<plateforme::PoseRemplacements> pose;
    soutien::DossierTemporaire tmp;
    soutien::AppliEssai essai;
    fs::path projet = tmp / "Mix";
    std::optional<fs::path> set;
    std::mutex verrou;
    std::vector<Lot> lots;
    std::stop_source arret;
    std::thread fil;

    // The replacement must be in place before a follower starts, since the follower creates its
    // watcher as it begins.
    void SetUp() override {
        plateforme::Remplacements r;
        r.creer_veilleur = atelier.fabrique();
        pose.emplace(std::move(r));
        for (const char* f : {"Mix/Mix.als", "Mix/a.wav", "Mix/Backup/b.als", "Mix/Sub/c.als",
                              "Mix/Sub/d.wav", "Mix/Rendu.wav", "Ailleurs/x.wav"}) {
            tmp.ecrire(f, "x");
        }
        bibliotheque::relier(essai.appli, "p-1", projet);
        exports::Essai e;
        // Read through the fixture at each call, so a test can open or close the set while the
        // follower runs.
        e.set_ouvert = [this] { return set; };
        exports::regler_pour_essai(essai.appli, e);
    }
    // The thread uses members of the fixture and must be joined before they go; a std::thread
    // destroyed while joinable would end the program. A test may already have joined it. The list
    // of moved folders is shared by the whole process, so it is emptied for the next test.
    void TearDown() override {
        arret.request_stop();
        if (fil.joinable()) {
            fil.join();
        }
        std::lock_guard v(dossiers_deplaces().verrou);
        dossiers_deplaces().paires.clear();
    }
    // How many of the next batches do not go up (the upload hands them back).
    std::size_t a_rater = 0;

    // Starts the follower with a callback that plays the upload. A batch made to fail is still
    // recorded, so the tests count attempts, not successes.
    void demarrer() {
        fil = std::thread([this] {
            suivre_projet(essai.appli, projet, "p-1", arret.get_token(),
                          [this](const fs::path& d, std::vector<fs::path> a,
                                 std::vector<fs::path> b, std::shared_ptr<Restes> restes) {
                              std::lock_guard v(verrou);
                              if (a_rater > 0) {
                                  --a_rater;
                                  // Handed back before the moves below, which would leave both
                                  // lists empty.
                                  restes->garder(a);
                                  restes->garder(b);
                              }
                              lots.push_back({d, std::move(a), std::move(b)});
                          });
        });
        // Waits for the journal line of the start, then for the first sleep: a change injected
        // earlier might have no watcher to reach.
        ASSERT_TRUE(soutien::attendre_que(
            [&] { return lignes("ouvrir : suivi de « " + projet.string() + " »") == 1; }));
        au_repos();
    }
    // The follower has taken everything reported and waits again on the program's clock.
    void au_repos() {
        // Both conditions are needed: an empty queue alone would also be seen while the follower
        // still works on the last event it took.
        ASSERT_TRUE(soutien::attendre_que(
            [&] { return atelier.dernier()->file()->taille() == 0 && manuelle.dormeurs() >= 1; }));
    }
    void changer(std::vector<fs::path> chemins, bool dossier = false) {
        atelier.dernier()->injecter(
            ChangementFichier{GenreChangement::modification, std::move(chemins), dossier});
        // Taken before time moves: the batch's clock starts now.
        au_repos();
    }
    // Takes the mutex, which is not recursive, so the caller must not hold it. This is why the
    // tests close their locked blocks before waiting for another batch.
    std::size_t nombre_de_lots() {
        std::lock_guard v(verrou);
        return lots.size();
    }
    // One more round of the follower, which looks at least once a second of the program's clock.
    void laisser_regarder() {
        manuelle.avancer(1s);
        au_repos();
    }
    // Counts occurrences of a piece of text, so the opening words of a line also match longer
    // lines that begin with them.
    std::size_t lignes(std::string_view texte) const {
        return soutien::occurrences(essai.journal(), texte);
    }
};

// The delay runs from the first change and later ones do not extend it. Changes come at 0, 1 and 2
// s, nothing has gone at 2.999 s, and the batch leaves at 3 s.
TEST_F(Suivi, TroisEnregistrementsEnDeuxSecondesFontUnLot) {
    demarrer();
    changer({projet / "Mix.als"});
    manuelle.avancer(1s);
    changer({projet / "Mix.als"});
    manuelle.avancer(1s);
    // The path outside the project and the file that does not exist are dropped, and the set,
    // reported three times, appears once.
    changer({projet / "Mix.als", tmp / "Ailleurs/x.wav", projet / "absent.wav"});
    manuelle.avancer(999ms);
    au_repos();
    EXPECT_EQ(nombre_de_lots(), 0U);
    manuelle.avancer(1ms);
    ASSERT_TRUE(soutien::attendre_que([&] { return nombre_de_lots() == 1; }));
    std::lock_guard v(verrou);
    EXPECT_EQ(lots[0].dossier, projet);
    EXPECT_EQ(lots[0].premiers, std::vector<fs::path>{projet / "Mix.als"});
    EXPECT_TRUE(lots[0].seconds.empty());
}

TEST_F(Suivi, BackupEtSetsRepartisUnDossierNAjouteRien) {
    demarrer();
    // A change flagged as a folder adds nothing by itself, even after the delay has passed.
    changer({projet / "Sub"}, true);
    manuelle.avancer(3s);
    laisser_regarder();
    EXPECT_EQ(nombre_de_lots(), 0U);
    changer({projet / "a.wav", projet / "Backup/b.als", projet / "Sub/c.als", projet / "Sub/d.wav",
             tmp / "mix/Sub/c.als"}); // the folder in other letters: the same file
    manuelle.avancer(3s);
    ASSERT_TRUE(soutien::attendre_que([&] { return nombre_de_lots() == 1; }));
    std::lock_guard v(verrou);
    // Files at the root of the project and sets in its subfolders go first; the set in Backup and
    // the other file of a subfolder go second.
    EXPECT_EQ(lots[0].premiers, (std::vector<fs::path>{projet / "a.wav", projet / "Sub/c.als"}));
    EXPECT_EQ(lots[0].seconds,
              (std::vector<fs::path>{projet / "Backup/b.als", projet / "Sub/d.wav"}));
}

TEST_F(Suivi, UnExportQueLeRangementPrendResteDehors) {
    // With the set open, Rendu.wav counts as an export that the filing takes, so it must not also
    // go up as a changed file.
    set = projet / "Mix.als";
    demarrer();
    changer({projet / "Rendu.wav", projet / "Mix.als"});
    manuelle.avancer(3s);
    ASSERT_TRUE(soutien::attendre_que([&] { return nombre_de_lots() == 1; }));
    {
        std::lock_guard v(verrou);
        EXPECT_EQ(lots[0].premiers, std::vector<fs::path>{projet / "Mix.als"});
    }
    // Live closed: the filing would refuse it, so it goes up as a changed file.
    set.reset();
    manuelle.avancer(5s);
    changer({projet / "Rendu.wav"});
    manuelle.avancer(3s);
    ASSERT_TRUE(soutien::attendre_que([&] { return nombre_de_lots() == 2; }));
    std::lock_guard v(verrou);
    EXPECT_EQ(lots[1].premiers, std::vector<fs::path>{projet / "Rendu.wav"});
}

TEST_F(Suivi, LeDossierDeplaceParLaBibliothequeEstSuivi) {
    demarrer();
    changer({projet / "a.wav"});
    // The new folder is made while a.wav of the old one is still waiting to be batched.
    const auto nouveau = tmp / "VELK/Mix";
    tmp.ecrire("VELK/Mix/a.wav", "x");
    {
        std::lock_guard v(dossiers_deplaces().verrou);
        // An entry for another project comes first in the list, to check that the follower looks
        // for its own identifier and removes that entry alone.
        dossiers_deplaces().paires.emplace_back("p-2", tmp / "autre");
        dossiers_deplaces().paires.emplace_back("p-1", nouveau);
    }
    // The move is read from the shared list at the next round; no watcher event announces it.
    laisser_regarder();
    EXPECT_EQ(atelier.dernier()->racines(), std::vector<fs::path>{nouveau});
    manuelle.avancer(3s);
    laisser_regarder();
    EXPECT_EQ(nombre_de_lots(), 0U); // the old folder's pending path was dropped
    // The path in the old folder is reported too and must be ignored now that the follower watches
    // the new one.
    changer({nouveau / "a.wav", projet / "a.wav"});
    manuelle.avancer(3s);
    ASSERT_TRUE(soutien::attendre_que([&] { return nombre_de_lots() == 1; }));
    {
        std::lock_guard v(verrou);
        EXPECT_EQ(lots[0].dossier, nouveau);
        EXPECT_EQ(lots[0].premiers, std::vector<fs::path>{nouveau / "a.wav"});
    }
    {
        std::lock_guard v(dossiers_deplaces().verrou);
        ASSERT_EQ(dossiers_deplaces().paires.size(), 1U); // another project's entry
        EXPECT_EQ(dossiers_deplaces().paires[0].first, "p-2");
    }

    // A new place that cannot be watched loses the follow-up, and says so.
    atelier.dernier()->echouer_prochain({plateforme::ErreurVeille::Genre::autre, "non", {}});
    {
        std::lock_guard v(dossiers_deplaces().verrou);
        dossiers_deplaces().paires.emplace_back("p-1", tmp / "Perdu");
    }
    // The follower ends there: it sleeps no more.
    manuelle.avancer(1s);
    // No wait for rest here: it needs a sleeper, and the follower has ended.
    ASSERT_TRUE(soutien::attendre_que([&] {
        return lignes("ouvrir : suivi de « " + (tmp / "Perdu").string() + " » perdu") == 1;
    }));
}

// What did not go up is batched again: after a few minutes, then after longer waits, and at once
// when the network comes back; one journal line says it waits.
TEST_F(Suivi, CeQuiNEstPasMonteRepartPlusTard) {
    // The first batch and its first retry fail, the second retry passes. This gives three batches
    // before the network part, which adds a fourth that fails and a fifth that passes.
    a_rater = 2;
    demarrer();
    changer({projet / "a.wav"});
    manuelle.avancer(3s);
    ASSERT_TRUE(soutien::attendre_que([&] { return nombre_de_lots() == 1; }));
    // The paths handed back are picked up at a later round, which is also when the journal says
    // that they wait.
    laisser_regarder();
    const auto ligne = "ouvrir : 1 fichier(s) de « " + projet.string() + " » pas encore montés";
    EXPECT_EQ(lignes(ligne), 1U);
    // Tried again after the first wait, then after twice as long.
    for (const auto attente : {REPRISE_CHANGEMENTS, 2 * REPRISE_CHANGEMENTS}) {
        const auto lots_avant = nombre_de_lots();
        // Stops 2 s short of the wait, when nothing may have gone yet; the next 2 s carry it past.
        manuelle.avancer(attente - 2s);
        au_repos();
        EXPECT_EQ(nombre_de_lots(), lots_avant);
        manuelle.avancer(2s);
        au_repos();
        // Paths tried again go back through the usual batching delay, so the end of the wait alone
        // sends nothing.
        manuelle.avancer(ATTENTE_CHANGEMENTS);
        ASSERT_TRUE(soutien::attendre_que([&] { return nombre_de_lots() == lots_avant + 1; }));
        {
            std::lock_guard v(verrou);
            EXPECT_EQ(lots.back().premiers, std::vector<fs::path>{projet / "a.wav"});
        }
        laisser_regarder(); // what failed again is taken back
    }

    // Cut from the network: tried again as soon as it is back, long before the wait.
    {
        std::lock_guard v(verrou);
        // Changed under the mutex because the callback reads it on the follower's thread.
        a_rater = 1;
    }
    {
        auto& r = essai.appli.etat<reseau::Reseau>();
        std::lock_guard v(r.verrou);
        // A moment set here means that the network is cut; emptying it below means that it is
        // back.
        r.coupe_depuis = socle::horloge::maintenant();
    }
    changer({projet / "Mix.als"});
    manuelle.avancer(3s);
    ASSERT_TRUE(soutien::attendre_que([&] { return nombre_de_lots() == 4; }));
    laisser_regarder();
    laisser_regarder();
    {
        auto& r = essai.appli.etat<reseau::Reseau>();
        std::lock_guard v(r.verrou);
        r.coupe_depuis.reset();
    }
    // One round notices the return and the batching delay follows; the retry wait is never moved
    // through, so the return alone explains the fifth batch.
    laisser_regarder();
    manuelle.avancer(ATTENTE_CHANGEMENTS);
    ASSERT_TRUE(soutien::attendre_que([&] { return nombre_de_lots() == 5; }));
    std::lock_guard v(verrou);
    EXPECT_EQ(lots[4].premiers, std::vector<fs::path>{projet / "Mix.als"});
    // Said once in the half hour.
    EXPECT_EQ(lignes(ligne), 1U);
}

// Events were lost: every file of the folder goes in the batch.
TEST_F(Suivi, UnDebordementMetToutLeDossierDansLeLot) {
    demarrer();
    // The error carries no path, so the follower has to list the folder itself.
    atelier.dernier()->injecter(
        plateforme::ErreurVeille{plateforme::ErreurVeille::Genre::debordement, "perdus", {}});
    au_repos();
    manuelle.avancer(3s);
    ASSERT_TRUE(soutien::attendre_que([&] { return nombre_de_lots() == 1; }));
    std::lock_guard v(verrou);
    auto premiers = lots[0].premiers;
    auto seconds = lots[0].seconds;
    // The order in which a folder is walked is not fixed, so both lists are sorted before the
    // comparison. Capitals sort before small letters, which puts a.wav last.
    std::sort(premiers.begin(), premiers.end());
    std::sort(seconds.begin(), seconds.end());
    EXPECT_EQ(premiers, (std::vector<fs::path>{projet / "Mix.als", projet / "Rendu.wav",
                                               projet / "Sub/c.als", projet / "a.wav"}));
    // With the project information file the library placed there.
    EXPECT_EQ(seconds, (std::vector<fs::path>{projet / "Ableton Project Info/Project8_1.cfg",
                                              projet / "Backup/b.als", projet / "Sub/d.wav"}));
}

// With the system's watcher: a folder of 20 takes moved into the project's folder is batched
// whole.
TEST_F(Suivi, UnDossierDePrisesDeplaceDedansEstMonteEntier) {
    // Without the replacement the follower gets the system's watcher. The thread is started by
    // hand because the usual start waits on the test double's queue.
    pose.reset();
    fil = std::thread([this] {
        suivre_projet(essai.appli, projet, "p-1", arret.get_token(),
                      [this](const fs::path& d, std::vector<fs::path> a, std::vector<fs::path> b,
                             std::shared_ptr<Restes>) {
                          std::lock_guard v(verrou);
                          lots.push_back({d, std::move(a), std::move(b)});
                      });
    });
    ASSERT_TRUE(soutien::attendre_que(
        [&] { return lignes("ouvrir : suivi de « " + projet.string() + " »") == 1; }));
    std::vector<fs::path> attendus;
    for (int i = 0; i < 20; ++i) {
        const auto nom = "prise " + std::to_string(i) + ".wav";
        // The takes are written outside the project and then brought in by one rename, so the
        // system may report the folder and not its files.
        tmp.ecrire(fs::path("Téléchargements/Prises") / nom, "RIFF");
        attendus.push_back(projet / "Prises" / nom);
    }
    fs::rename(tmp / "Téléchargements/Prises", projet / "Prises");
    std::sort(attendus.begin(), attendus.end());
    std::vector<fs::path> vus;
    ASSERT_TRUE(soutien::attendre_que([&] {
        // Events arrive in real time while the batching delay counts hand-moved time, so each look
        // moves the clock a little to let a batch leave.
        manuelle.avancer(100ms);
        std::lock_guard v(verrou);
        vus.clear();
        for (const auto& l : lots) {
            // Takes in a subfolder are neither sets nor root files, so they are expected in the
            // second list. They may be spread over several batches; comparing the joined, sorted
            // lists also catches a take sent twice.
            vus.insert(vus.end(), l.seconds.begin(), l.seconds.end());
        }
        std::sort(vus.begin(), vus.end());
        return vus == attendus;
    })) << vus.size();
}

TEST_F(Suivi, UnDossierPartiFinitLeSuiviEtUneNouvelleOuvertureLeReprend) {
    {
        // Registered by hand, because this follower is not started through lancer_fil_ouverture.
        // Its end must take the project off the list, or a new opening would be turned away as
        // already followed.
        std::lock_guard v(PROJETS_SUIVIS(essai.appli).verrou);
        PROJETS_SUIVIS(essai.appli).projets.push_back("p-1");
    }
    demarrer();
    // Freed: the folder leaves for the quarantine, and no library move is recorded.
    fs::rename(projet, tmp / "Libere");
    atelier.dernier()->injecter(
        plateforme::ErreurVeille{plateforme::ErreurVeille::Genre::racine_perdue,
                                 "dossier veillé supprimé ou déplacé", projet});
    au_repos();
    // With the round of 1 s that follows, this stops 1 ms before the end of the wait for a move,
    // so the follower must still be there.
    manuelle.avancer(ATTENTE_DEPLACEMENT - 1s - 1ms);
    laisser_regarder();
    EXPECT_EQ(lignes("fini, le dossier n'est plus là"), 0U);
    manuelle.avancer(1s);
    ASSERT_TRUE(soutien::attendre_que([&] {
        return lignes("ouvrir : suivi de « " + projet.string() +
                      " » fini, le dossier n'est plus là") == 1;
    }));
    // Once joined, the follower has finished removing its project from the list. The fixture's end
    // then finds nothing to join.
    fil.join();
    {
        std::lock_guard v(PROJETS_SUIVIS(essai.appli).verrou);
        EXPECT_TRUE(PROJETS_SUIVIS(essai.appli).projets.empty());
    }
    // Opened again at the same place: a new follower starts there.
    tmp.ecrire("Mix/Mix.als", "y");
    // Counted before the launch, so that one more watcher proves that a new follower started.
    const auto avant = atelier.veilleurs().size();
    lancer_fil_ouverture(essai.appli, "p-1", projet);
    ASSERT_TRUE(soutien::attendre_que([&] { return atelier.veilleurs().size() == avant + 1; }));
    // The start, the end, and the new start.
    ASSERT_TRUE(soutien::attendre_que(
        [&] { return lignes("ouvrir : suivi de « " + projet.string() + " »") == 3; }));
    EXPECT_EQ(atelier.dernier()->racines(), std::vector<fs::path>{projet});
}

// Here the loss is seen first and the library's move is noted 1 s later, within the time that the
// follower allows before giving up.
TEST_F(Suivi, UnDeplacementNoteApresLaPerteEstSuivi) {
    demarrer();
    const auto nouveau = tmp / "VELK/Mix";
    fs::create_directories(nouveau.parent_path());
    fs::rename(projet, nouveau);
    atelier.dernier()->injecter(
        plateforme::ErreurVeille{plateforme::ErreurVeille::Genre::racine_perdue,
                                 "dossier veillé supprimé ou déplacé", projet});
    au_repos();
    manuelle.avancer(1s);
    {
        std::lock_guard v(dossiers_deplaces().verrou);
        dossiers_deplaces().paires.emplace_back("p-1", nouveau);
    }
    laisser_regarder();
    // Moves well past the noted move to show that the follower goes on in the new folder instead
    // of ending.
    manuelle.avancer(5s);
    laisser_regarder();
    EXPECT_EQ(lignes("fini, le dossier n'est plus là"), 0U);
    EXPECT_EQ(atelier.dernier()->racines(), std::vector<fs::path>{nouveau});
    changer({nouveau / "a.wav"});
    manuelle.avancer(3s);
    ASSERT_TRUE(soutien::attendre_que([&] { return nombre_de_lots() == 1; }));
}

TEST_F(Suivi, UnSeulFilParProjet) {
    lancer_fil_ouverture(essai.appli, "p-1", projet);
    // The project identifier decides, not the folder: this second launch for p-1 is ignored though
    // its folder differs, while p-2 may follow that same folder.
    lancer_fil_ouverture(essai.appli, "p-1", tmp / "Ailleurs");
    lancer_fil_ouverture(essai.appli, "p-2", tmp / "Ailleurs");
    ASSERT_TRUE(soutien::attendre_que([&] { return atelier.veilleurs().size() == 2; }));
    // A third watcher that must not appear cannot be waited for, so a short real pause gives it
    // time to show up.
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(atelier.veilleurs().size(), 2U);
    EXPECT_EQ(lignes("ouvrir : suivi de « " + projet.string() + " »"), 1U);
    std::lock_guard v(PROJETS_SUIVIS(essai.appli).verrou);
    EXPECT_EQ(PROJETS_SUIVIS(essai.appli).projets, (std::vector<std::string>{"p-1", "p-2"}));
}

TEST_F(Suivi, UnVeilleurRefuseParLeSystemeEstDitUneFois) {
    {
        plateforme::Remplacements r;
        // An empty pointer is how the factory says that the system refused a watcher.
        r.creer_veilleur = [](std::shared_ptr<plateforme::FileVeille>) {
            return std::unique_ptr<plateforme::Veilleur>();
        };
        plateforme::PoseRemplacements refus(std::move(r));
        // Called on the test's own thread: with no watcher the follower must return by itself, and
        // the test would hang if it did not.
        suivre_projet(essai.appli, projet, "p-1", arret.get_token(), [](auto&&...) {});
    }
    EXPECT_EQ(lignes("ouvrir : suivi de « " + projet.string() +
                     " » impossible (veille des dossiers impossible (Too many open files))"),
              1U)
        << essai.journal();
    // A folder that is not there ends the follower without a word.
    atelier.echouer_prochain({plateforme::ErreurVeille::Genre::autre, "introuvable", {}});
    suivre_projet(essai.appli, tmp / "absent", "p-1", arret.get_token(), [](auto&&...) {});
    EXPECT_EQ(lignes("absent"), 0U);
}

} // namespace
} // namespace velk::ouvrir
