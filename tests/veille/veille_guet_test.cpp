// The folder watcher's rounds: over the test watcher on hand-moved time, then a few over the
// system's own watcher in temporary folders.

#include "veille/guet.hpp"

#include <fstream>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "plateforme/essai/veilleur_essai.hpp"
#include "plateforme/remplacements.hpp"
#include "socle/horloge.hpp"
#include "soutien/appli_essai.hpp"
#include "soutien/attendre.hpp"
#include "soutien/dossier_temporaire.hpp"
#include "soutien/textes_essai.hpp"
#include "veille/veille.hpp"

namespace velk::veille {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using plateforme::ChangementFichier;
using plateforme::ErreurVeille;
using plateforme::GenreChangement;
using soutien::DossierTemporaire;
using soutien::occurrences;

constexpr const char* PROJET = "0b6f3c1e-2a4d-4e5f-9a7b-8c9d0e1f2a3b";

// The stream is a temporary, destroyed at the end of the statement, so the content is written out
// and the file closed before the caller goes on. The parent folder must already exist.
void ecrire(const fs::path& chemin, const std::string& contenu) {
    std::ofstream(chemin, std::ios::binary) << contenu;
}

// Copies the keys while holding verrou_recents, so the caller compares a set of its own after the
// lock is released.
std::set<std::string> recents(app::Appli& appli) {
    auto& etat = appli.etat<Veilles>();
    std::lock_guard verrou(etat.verrou_recents);
    std::set<std::string> cles;
    for (const auto& [cle, recent] : etat.recents) {
        cles.insert(cle);
    }
    return cles;
}

struct Rondes : ::testing::Test {
    // Members are built in the order they are declared. The application, the watcher workshop and
    // the queue must stay above guet, whose initialiser uses all three, and are destroyed after
    // it.
    socle::horloge::Manuelle manuelle;
    soutien::AppliEssai essai;
    DossierTemporaire sons;
    plateforme::essai::AtelierVeilleurs atelier;
    std::shared_ptr<plateforme::FileVeille> file = std::make_shared<plateforme::FileVeille>();
    // Counts the calls to the callback handed to Guet, which here does nothing else.
    int prises = 0;
    std::unique_ptr<Guet> guet = std::make_unique<Guet>(essai.appli, atelier.fabrique()(file), file,
                                                        [this](app::Appli&) { ++prises; });
    std::string dossier = sons.chemin().string();

    // Initialising guet has already run the factory, so there is a last watcher to dereference.
    plateforme::essai::VeilleurEssai& veilleur() { return *atelier.dernier(); }
    // One round: the thread reads the events queued so far, then sleeps out its window.
    void tour() {
        // The round sleeps on the hand-moved clock, so it needs a thread of its own while this one
        // moves the time. Waiting for one sleeper comes first: time moved before the sleep begins
        // could leave it unfinished and the join stuck.
        std::thread fil([this] { guet->tour(); });
        ASSERT_TRUE(manuelle.attendre_dormeurs(1));
        manuelle.avancer(FENETRE_EVENEMENTS);
        fil.join();
    }
    void injecter(GenreChangement genre, const fs::path& chemin) {
        veilleur().injecter(ChangementFichier{genre, {chemin}});
    }
    // This only puts the folder on the list; the watcher takes it up in the next round.
    void veiller_le_dossier() {
        ASSERT_TRUE(ajouter(essai.appli, sons.chemin(), PROJET, "EP Brume", false));
    }
};

TEST_F(Rondes, UnDossierAjouteEstVeilleEnUnTourEtSesFichiersNotes) {
    sons.ecrire("deja.wav", "x");
    sons.ecrire("sous/aussi.flac", "x");
    sons.ecrire("note.txt", "x");
    // With an empty list the round watches nothing, even though files are already there.
    tour();
    EXPECT_TRUE(guet->actifs().empty());

    veiller_le_dossier();
    tour();
    EXPECT_EQ(guet->actifs(), std::set<std::string>{dossier});
    EXPECT_EQ(veilleur().racines(), std::vector<fs::path>{sons.chemin()});
    EXPECT_NE(essai.journal().find("veille active sur « " + dossier + " »"), std::string::npos);
    // No event was injected for these files: they are found by walking the folder when its watch
    // starts, subfolders included. The text file is passed over.
    EXPECT_EQ(recents(essai.appli), (std::set<std::string>{(sons / "deja.wav").string(),
                                                           (sons / "sous/aussi.flac").string()}));
}

TEST_F(Rondes, UneRafaleNoteUneFoisEtLesSuppressionsEtNomsFiltresSontSautes) {
    veiller_le_dossier();
    tour();
    const auto son = sons.ecrire("prise.wav", "abc");
    injecter(GenreChangement::creation, son);
    tour();
    ASSERT_EQ(recents(essai.appli), std::set<std::string>{son.string()});
    // The time of the first note. Each round moves the clock on, so noting the file afresh would
    // give a later value and fail the last check of this test. Reading without the lock is fine
    // here because the round's thread has been joined.
    const auto depuis = essai.appli.etat<Veilles>().recents.at(son.string()).depuis;

    for (int i = 0; i < 3; ++i) {
        injecter(GenreChangement::modification, son);
    }
    injecter(GenreChangement::renommage, son);
    // A removal is skipped even when its path names a file that is there.
    const auto efface = sons.ecrire("efface.wav", "x");
    injecter(GenreChangement::suppression, efface);
    // One name for each reason to skip: the "._" prefix, the extension, the render folder and a
    // file that does not exist. The last is deliberately not written to disk.
    for (const auto* nom : {"._x.wav", "note.txt", "VELK Rendu 2/mix.wav", "absent.wav"}) {
        const auto chemin = sons / nom;
        if (std::string_view(nom) != "absent.wav") {
            sons.ecrire(nom, "x");
        }
        injecter(GenreChangement::creation, chemin);
    }
    // A folder whose name ends in .wav: the extension alone is not enough to be noted.
    fs::create_directories(sons / "dossier.wav");
    injecter(GenreChangement::creation, sons / "dossier.wav");
    tour();
    EXPECT_EQ(recents(essai.appli), std::set<std::string>{son.string()});
    EXPECT_EQ(essai.appli.etat<Veilles>().recents.at(son.string()).depuis, depuis);
}

TEST_F(Rondes, UnDossierRetireEstLacheEtSesFichiersNotesRestent) {
    veiller_le_dossier();
    sons.ecrire("a.wav", "x");
    tour();
    // Removal changes the list; the watcher lets the folder go in the round that follows. What was
    // noted before stays in recents.
    retirer(essai.appli, liste(essai.appli).at(0).id);
    tour();
    EXPECT_TRUE(guet->actifs().empty());
    EXPECT_TRUE(veilleur().racines().empty());
    EXPECT_EQ(recents(essai.appli).size(), 1U);
}

TEST_F(Rondes, LaPrisePasseAuPremierTourPuisToutesLesUneSecondeEtDemie) {
    // Rounds of 300 ms: the first, then every fifth.
    std::vector<int> apres;
    // Round 6 starts 5 × 300 ms = 1.5 s after round 1, and round 11 starts 3 s after it. Eleven
    // rounds are therefore the fewest that show the third call.
    for (int i = 0; i < 11; ++i) {
        tour();
        apres.push_back(prises);
    }
    EXPECT_EQ(apres, (std::vector<int>{1, 1, 1, 1, 1, 2, 2, 2, 2, 2, 3}));
}

TEST_F(Rondes, UnDossierQuiNeSeVeillePasLeDitUneFoisParRaison) {
    veiller_le_dossier();
    // Four failures are queued for four rounds, one attempt to watch in each. The journal gets a
    // line when the reason changes, so three identical failures give one line and the fourth gives
    // another.
    for (const auto* raison :
         {"dossier introuvable", "dossier introuvable", "dossier introuvable", "disque absent"}) {
        veilleur().echouer_prochain(ErreurVeille{ErreurVeille::Genre::autre, raison, {}});
    }
    for (int i = 0; i < 4; ++i) {
        tour();
    }
    EXPECT_TRUE(guet->actifs().empty());
    EXPECT_TRUE(recents(essai.appli).empty());
    const auto journal = essai.journal();
    EXPECT_EQ(
        occurrences(journal, "veille en attente sur « " + dossier + " » : dossier introuvable"),
        1U);
    EXPECT_EQ(occurrences(journal, "veille en attente sur « " + dossier + " » : disque absent"),
              1U);
    EXPECT_EQ(occurrences(journal, "veille active"), 0U);

    // The queued failures are used up, so the fifth attempt succeeds. The file appeared while the
    // folder was not watched and had no event: the walk at the start of the watch finds it.
    sons.ecrire("branche.wav", "x");
    tour();
    EXPECT_EQ(guet->actifs(), std::set<std::string>{dossier});
    EXPECT_EQ(occurrences(essai.journal(), "veille active sur « " + dossier + " »"), 1U);
    EXPECT_EQ(recents(essai.appli), std::set<std::string>{(sons / "branche.wav").string()});
}

TEST_F(Rondes, UnDebordementRepereAnouveauLesDossiersVeilles) {
    veiller_le_dossier();
    tour();
    // Written to disk with no change injected, so only a new walk of the folder can find it.
    const auto perdu = sons.ecrire("perdu.wav", "x");
    // The overflow names no path, since what was dropped is unknown; the watched folders have to
    // be walked again.
    veilleur().injecter(ErreurVeille{ErreurVeille::Genre::debordement, "trop", {}});
    tour();
    EXPECT_EQ(recents(essai.appli), std::set<std::string>{perdu.string()});
}

// A burst far larger than the queue while the watcher is busy: the queue stays within its bound,
// and its one overflow makes the round walk the folder again, which finds the file whose change
// was dropped.
TEST_F(Rondes, UneRafaleAuDelaDeLaBorneSeRattrapeParUneReprise) {
    veiller_le_dossier();
    tour();
    const auto perdu = sons.ecrire("perdu.wav", "x");
    // The paths are all different, so merging repeats could not keep the queue short, and none of
    // the files exists, so none can end up in recents.
    for (int i = 0; i < 200'000; ++i) {
        injecter(GenreChangement::modification, sons / fmt::format("absent-{}.wav", i));
    }
    // The one real file comes last, when the queue is already full, so its own change is dropped.
    injecter(GenreChangement::creation, perdu);
    // The changes kept up to the bound, plus one entry that reports the overflow.
    EXPECT_EQ(file->taille(), plateforme::FileVeille::BORNE + 1);
    // A round may take only part of the queue, so rounds go on until it is empty.
    while (file->taille() > 0) {
        tour();
    }
    EXPECT_EQ(recents(essai.appli), std::set<std::string>{perdu.string()});
}

TEST_F(Rondes, UnDossierPerduEstVeilleANouveauQuandIlRevient) {
    veiller_le_dossier();
    tour();
    // Three rounds follow: the first drops the lost folder, the second tries again and meets the
    // queued failure, and the third succeeds. The folder stays on the list throughout, which is
    // why it is tried again without a new add.
    veilleur().injecter(
        ErreurVeille{ErreurVeille::Genre::racine_perdue, "supprimé", sons.chemin()});
    veilleur().echouer_prochain(
        ErreurVeille{ErreurVeille::Genre::autre, "dossier introuvable", {}});
    tour();
    EXPECT_TRUE(guet->actifs().empty());
    tour();
    EXPECT_EQ(occurrences(essai.journal(), "veille en attente sur « " + dossier + " »"), 1U);
    // Written before the round that takes the folder back, so the walk at the start of that watch
    // is what notes it.
    sons.ecrire("revenu.wav", "x");
    tour();
    EXPECT_EQ(recents(essai.appli), std::set<std::string>{(sons / "revenu.wav").string()});
    EXPECT_EQ(guet->actifs(), std::set<std::string>{dossier});
    // One line from the first watch and one from its return.
    EXPECT_EQ(occurrences(essai.journal(), "veille active sur « " + dossier + " »"), 2U);
}

TEST_F(Rondes, LaLimiteDuSystemeSousUnDossierLeRemetEnAttente) {
    veiller_le_dossier();
    tour();
    // The error names a path below the watched folder, yet the whole folder goes back to waiting.
    // A watch that misses part of its tree would lose changes there unnoticed.
    veilleur().injecter(
        ErreurVeille{ErreurVeille::Genre::limite_atteinte, "limite du système", sons / "nouveau"});
    veilleur().echouer_prochain(
        ErreurVeille{ErreurVeille::Genre::limite_atteinte, "limite du système", {}});
    tour();
    EXPECT_TRUE(guet->actifs().empty());
    tour();
    tour();
    // The limit is met twice, through the event and through the retry, but the journal says it
    // once.
    EXPECT_EQ(occurrences(essai.journal(),
                          "veille en attente sur « " + dossier + " » : limite du système"),
              1U);
    EXPECT_EQ(guet->actifs(), std::set<std::string>{dossier});
}

// The thread makes its watcher through the platform, watches the list and stops when asked.
TEST(Guetter, LeFilVeilleLaListeEtSArreteQuandOnLeDemande) {
    plateforme::essai::AtelierVeilleurs atelier;
    plateforme::Remplacements r;
    r.creer_veilleur = atelier.fabrique();
    // The replacement must be in place before the thread starts, because guetter creates its
    // watcher as it begins.
    plateforme::PoseRemplacements pose(std::move(r));
    soutien::AppliEssai essai;
    DossierTemporaire sons;
    ASSERT_TRUE(ajouter(essai.appli, sons.chemin(), PROJET, "EP Brume", false));
    std::stop_source arret;
    std::thread fil([&] {
        guetter(essai.appli, std::make_shared<plateforme::FileVeille>(), arret.get_token());
    });
    // The watcher is made on the other thread, so dernier() may still be empty at first; it is
    // tested before being dereferenced.
    EXPECT_TRUE(soutien::attendre_que([&] {
        return atelier.dernier() &&
               atelier.dernier()->racines() == std::vector<fs::path>{sons.chemin()};
    }));
    arret.request_stop();
    // The thread uses local objects by reference, so it must have ended before they go out of
    // scope. Joining also ensures that the stop is complete before it is checked.
    fil.join();
    EXPECT_TRUE(atelier.dernier()->arrete());
}

// --- The system's watcher ---

struct RondesReelles : ::testing::Test {
    soutien::AppliEssai essai;
    DossierTemporaire racine;
    // One level below the temporary folder, so that a test can delete it and make it again, or
    // prepare files beside it.
    fs::path sons = racine / "Sons";
    std::shared_ptr<plateforme::FileVeille> file = std::make_shared<plateforme::FileVeille>();
    std::unique_ptr<Guet> guet;

    void SetUp() override {
        fs::create_directories(sons);
        auto veilleur = plateforme::creer_veilleur(file);
        ASSERT_TRUE(veilleur) << veilleur.error().message;
        guet = std::make_unique<Guet>(essai.appli, std::move(*veilleur), file, [](app::Appli&) {});
        ASSERT_TRUE(ajouter(essai.appli, sons, PROJET, "EP Brume", false));
        // This round starts the watch before the test touches the folder. Without it, the files
        // made later could be found by the first walk, and the system's events would not be
        // tested.
        guet->tour();
        ASSERT_EQ(guet->actifs().size(), 1U);
    }
    // Real rounds of 300 ms until `pret` holds, at most about 6 s.
    bool tours_jusqu_a(const std::function<bool()>& pret) {
        // The condition is tested after each round, so success returns early. The limit of 20
        // rounds turns a missed event into a failed test instead of an endless wait.
        for (int i = 0; i < 20; ++i) {
            guet->tour();
            if (pret()) {
                return true;
            }
        }
        return false;
    }
    bool note(const fs::path& chemin) { return recents(essai.appli).contains(chemin.string()); }
};

TEST_F(RondesReelles, UnNouveauSousDossierPuisUnFichierDedans) {
    // The file is written right after its folder is made, possibly before the system watches that
    // new folder. It must be noted even if its own creation gave no event.
    fs::create_directories(sons / "Prises");
    const auto son = sons / "Prises" / "voix.wav";
    ecrire(son, "RIFF");
    EXPECT_TRUE(tours_jusqu_a([&] { return note(son); }));
}

TEST_F(RondesReelles, UnRenommageDansLeDossier) {
    ecrire(sons / "brouillon.txt", "RIFF");
    // This round lets the events of the .txt file pass first, so the note on mix.wav has to come
    // from the rename.
    guet->tour();
    fs::rename(sons / "brouillon.txt", sons / "mix.wav");
    EXPECT_TRUE(tours_jusqu_a([&] { return note(sons / "mix.wav"); }));
    EXPECT_FALSE(note(sons / "brouillon.txt"));
}

// A folder of takes moved in from elsewhere: every take in it is noted.
TEST_F(RondesReelles, UnDossierDePrisesDeplaceDedansEstVuEntier) {
    // Outside the watched folder but under the same temporary root, so the rename below can move
    // the folder in one step. The files inside are then not created one by one where the watcher
    // looks.
    const auto ailleurs = racine / "Téléchargements" / "Prises";
    fs::create_directories(ailleurs);
    std::set<std::string> attendus;
    for (int i = 0; i < 20; ++i) {
        const auto nom = fmt::format("prise {}.wav", i);
        ecrire(ailleurs / nom, "RIFF");
        attendus.insert((sons / "Prises" / nom).string());
    }
    fs::rename(ailleurs, sons / "Prises");
    // The comparison is with the full set of 20 paths, so finding some of the takes is not enough
    // to end the wait.
    EXPECT_TRUE(tours_jusqu_a([&] { return recents(essai.appli) == attendus; }))
        << recents(essai.appli).size();
}

TEST_F(RondesReelles, LeDossierSupprimePuisRefaitEstVeilleANouveau) {
    fs::remove_all(sons);
    const auto attente = "veille en attente sur « " + sons.string() + " »";
    // Waits until the loss is in the journal before making the folder again; otherwise the
    // deletion and the return could fall within one round.
    ASSERT_TRUE(tours_jusqu_a([&] { return essai.journal().find(attente) != std::string::npos; }));
    fs::create_directories(sons);
    ASSERT_TRUE(tours_jusqu_a([&] {
        // The first of the two lines comes from SetUp, the second from the folder's return.
        return occurrences(essai.journal(), "veille active sur « " + sons.string() + " »") == 2;
    }));
    const auto son = sons / "retour.wav";
    ecrire(son, "RIFF");
    EXPECT_TRUE(tours_jusqu_a([&] { return note(son); }));
    // The folder may have been missing for several rounds, but the wait is still written once.
    EXPECT_EQ(occurrences(essai.journal(), attente), 1U);
}

} // namespace
} // namespace velk::veille
