// Filing one export, and the watcher thread that spots them, over hand-moved time, a temporary
// home and the watcher's test double.

#include "veille/exports.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <thread>

#include "activites/lecture_reprise.hpp"
#include "etat/registre.hpp"
#include "miroir/etat_miroir.hpp"
#include "plateforme/essai/veilleur_essai.hpp"
#include "plateforme/remplacements.hpp"
#include "service/outils_service.hpp"
#include "socle/horloge.hpp"
#include "soutien/appli_essai.hpp"
#include "soutien/attendre.hpp"
#include "soutien/dossier_temporaire.hpp"
#include "soutien/environnement.hpp"
#include "soutien/textes_essai.hpp"
#include "veille/reglages.hpp"

namespace velk::exports {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using soutien::DossierTemporaire;

// Runs the real filing over a temporary home, with the project folder registered as p-1. The
// upload is replaced by a double that records what it is given, and hooks let a test act just
// before the move or during the upload.
struct Rangement : ::testing::Test {
    socle::horloge::Manuelle manuelle;
    DossierTemporaire tmp;
    soutien::Environnement env;
    soutien::AppliEssai essai;
    std::unique_ptr<socle::Runtime> runtime;
    fs::path projet = tmp / "Activite/Mix";
    fs::path downloads = tmp / "maison/Downloads";

    std::mutex verrou;
    std::vector<std::vector<fs::path>> montees;
    // What the upload double returns as the number of files sent. Zero plays an upload that sent
    // nothing.
    std::uint64_t envoyes = 1;
    std::function<void(const fs::path&)> pendant_montee;
    // Atomic because the filing counts on the runtime's side while a test may read the value
    // before that filing has ended.
    std::atomic<int> lectures = 0;
    // Left empty, the real size on the disk is used. A test sets it to play a file that grows or
    // vanishes.
    std::function<std::optional<std::uint64_t>(const fs::path&)> taille;
    std::function<void(const fs::path&)> avant_deplacement;

    void SetUp() override {
        env.poser("HOME", (tmp / "maison").c_str());
        fs::create_directories(projet);
        fs::create_directories(downloads);
        miroir::EtatMiroir etat;
        etat.org = "org-1";
        etat.racine = (tmp / "Activite").string();
        miroir::enregistrer_etat(essai.appli, etat);
        // The registry is changed by reading a snapshot, editing a copy, and merging the copy back
        // with the snapshot it came from.
        const auto vu = registre::lire(essai.appli);
        registre::Registre r = *vu;
        r.projets[projet.string()] = "p-1";
        registre::fusionner(essai.appli, vu, std::move(r));

        Essai reglage;
        // The open set lies in the project folder, and this is what makes that folder the
        // destination of an export found in Downloads. No test writes Mix.als itself.
        reglage.set_ouvert = [this] { return std::optional(projet / "Mix.als"); };
        reglage.taille = [this](const fs::path& c) -> std::optional<std::uint64_t> {
            // Counted before the size is asked for, so a reading that finds no file counts as
            // well.
            ++lectures;
            if (taille) {
                return taille(c);
            }
            std::error_code ec;
            const auto t = fs::file_size(c, ec);
            return ec ? std::nullopt : std::optional(t);
        };
        // Goes through the member at each call, so a test can set its hook after SetUp has already
        // handed over the settings.
        reglage.avant_deplacement = [this](const fs::path& d) {
            if (avant_deplacement) {
                avant_deplacement(d);
            }
        };
        reglage.montee = [this](std::vector<fs::path> fichiers, app::Appli&, std::string p,
                                fs::path dossier) -> boost::asio::awaitable<std::uint64_t> {
            EXPECT_EQ(p, "p-1");
            EXPECT_EQ(dossier, projet);
            {
                // Held only while the list is changed, since the watcher test looks at montees
                // from another thread. It is released before the hook runs, so a hook may take as
                // long as it needs.
                std::lock_guard v(verrou);
                montees.push_back(fichiers);
            }
            if (pendant_montee) {
                pendant_montee(fichiers.front());
            }
            co_return envoyes;
        };
        regler_pour_essai(essai.appli, reglage);
    }
    void TearDown() override {
        reglages::oublier_reglages();
        // The runtime goes first, by hand: verrou, montees and the hooks are declared after it and
        // would otherwise be destroyed before it, while a filing could still use them.
        runtime.reset();
    }

    // Runs the filing to its end, a second of hand-moved time at a time.
    void ranger_jusqu_au_bout(const fs::path& chemin) {
        // Created on first use and kept, so a test can file several exports in turn on the same
        // runtime.
        if (!runtime) {
            runtime = std::make_unique<socle::Runtime>(essais_service::options_runtime());
        }
        auto fin = essais_service::demarrer(*runtime, ranger(essai.appli, chemin));
        EXPECT_GE(essais_service::conduire(
                      manuelle, [&] { return essais_service::pret(fin); }, 1s, 1, {}, 2000),
                  0)
            << essai.journal();
        fin.get();
        // Whatever the outcome, filed, left alone or failed, the filing must take its paths off
        // the list. A path left there would make later events for it end at once.
        std::lock_guard v(en_cours(essai.appli).verrou);
        EXPECT_TRUE(en_cours(essai.appli).chemins.empty());
    }
    std::size_t lignes(std::string_view texte) const {
        return soutien::occurrences(essai.journal(), texte);
    }
    std::vector<plateforme::essai::EvenementEmis> evenements() const {
        std::vector<plateforme::essai::EvenementEmis> e;
        for (auto& ev : essai.coquille.evenements()) {
            // The shell records events of other kinds too, and only those announcing an export
            // count here.
            if (ev.nom == EVENEMENT_EXPORT) {
                e.push_back(ev);
            }
        }
        return e;
    }
};

TEST_F(Rangement, StableALaQuatriemeLectureEgalePrisALaPlace) {
    // The extension is in capitals on purpose: it must be accepted, and the name must come out
    // unchanged in the event.
    const auto mix = tmp.ecrire("Activite/Mix/Mix.WAV", "son");
    ranger_jusqu_au_bout(mix);
    // A size counts as settled after the first reading and three more that equal it, so no filing
    // that succeeds takes fewer than four.
    EXPECT_EQ(lectures, 4);
    EXPECT_EQ(lignes("export : « " + mix.string() + " » pris, déjà à sa place"), 1U);
    EXPECT_EQ(montees, (std::vector<std::vector<fs::path>>{{mix}}));
    ASSERT_EQ(evenements().size(), 1U);
    // fichier is null because the registry has no record for this path.
    EXPECT_EQ(evenements()[0].charge, R"({"projet":"p-1","fichier":null,"nom":"Mix.WAV"})");
}

TEST_F(Rangement, UnFichierQuiGrossitToujoursEstLaisseSansUnMot) {
    const auto mix = tmp.ecrire("Activite/Mix/Mix.wav", "son");
    std::uint64_t n = 0;
    // Equal twice in a row, then growing again: the count starts over.
    taille = [&n](const fs::path&) -> std::optional<std::uint64_t> {
        // Readings give 1, 1, 1, then 4, 5, 6 and so on. The first three are one short of the four
        // equal readings needed, and after that no two are alike.
        ++n;
        return n <= 3 ? 1 : n;
    };
    ranger_jusqu_au_bout(mix);
    // The filing gives up after 1800 readings, without a line in the journal, an upload or an
    // event.
    EXPECT_EQ(lectures, 1800);
    EXPECT_EQ(lignes("export :"), 0U);
    EXPECT_TRUE(montees.empty());
    EXPECT_TRUE(evenements().empty());
}

TEST_F(Rangement, UnFichierQuiDisparaitEstLaisse) {
    const auto mix = tmp.ecrire("Activite/Mix/Mix.wav", "son");
    taille = [](const fs::path&) -> std::optional<std::uint64_t> { return std::nullopt; };
    ranger_jusqu_au_bout(mix);
    // A single reading without a size ends the filing: a missing file is not waited for.
    EXPECT_EQ(lectures, 1);
    EXPECT_EQ(lignes("export :"), 0U);
}

TEST_F(Rangement, DepuisLesTelechargementsSousUnNomLibre) {
    tmp.ecrire("Activite/Mix/Mix.wav", "ancien");
    const auto venu = tmp.ecrire("maison/Downloads/Mix.wav", "nouveau");
    ranger_jusqu_au_bout(venu);
    // Mix.wav is taken by an older file, so the newcomer gets the next free name and the older one
    // keeps its content.
    const auto place = projet / "Mix (2).wav";
    EXPECT_FALSE(fs::exists(venu));
    EXPECT_EQ(DossierTemporaire::lire(place), "nouveau");
    EXPECT_EQ(DossierTemporaire::lire(projet / "Mix.wav"), "ancien");
    EXPECT_EQ(lignes("export : « " + venu.string() + " » pris, à « " + place.string() + " »"), 1U);
    EXPECT_EQ(montees, (std::vector<std::vector<fs::path>>{{place}}));
}

TEST_F(Rangement, UnFichierPoseALaPlaceJusteAvantLeDeplacementEstGarde) {
    const auto venu = tmp.ecrire("maison/Downloads/Mix.wav", "nouveau");
    // The hook receives the destination just before the move. On the first call Mix.wav is still
    // free, so the test puts a file there. The filing then has to notice it, leave it intact and
    // try Mix (2).wav, and on that second call the hook does nothing.
    avant_deplacement = [&](const fs::path& d) {
        if (!fs::exists(projet / "Mix.wav")) {
            EXPECT_EQ(d, projet / "Mix.wav");
            tmp.ecrire("Activite/Mix/Mix.wav", "à l'instant");
        }
    };
    ranger_jusqu_au_bout(venu);
    EXPECT_EQ(DossierTemporaire::lire(projet / "Mix.wav"), "à l'instant");
    EXPECT_EQ(DossierTemporaire::lire(projet / "Mix (2).wav"), "nouveau");
    EXPECT_EQ(montees, (std::vector<std::vector<fs::path>>{{projet / "Mix (2).wav"}}));
}

TEST_F(Rangement, UnDeplacementQuiEchoueNEnvoieRien) {
    // The registered folder is gone from the disk.
    fs::remove_all(projet);
    const auto venu = tmp.ecrire("maison/Downloads/Mix.wav", "nouveau");
    ranger_jusqu_au_bout(venu);
    // After a failed move the source keeps its place and content, and neither an upload nor an
    // event follows.
    EXPECT_EQ(DossierTemporaire::lire(venu), "nouveau");
    EXPECT_EQ(lignes("export : « " + venu.string() + " » non rangé (No such file or directory)"),
              1U)
        << essai.journal();
    EXPECT_TRUE(montees.empty());
    EXPECT_TRUE(evenements().empty());
}

TEST_F(Rangement, ImportationCoupeeRangeSansEnvoyer) {
    // The switch stops the upload and the event, not the filing: the file is still moved into the
    // project folder.
    reglages::poser_import_auto("p-1", false);
    const auto venu = tmp.ecrire("maison/Downloads/Mix.wav", "nouveau");
    ranger_jusqu_au_bout(venu);
    EXPECT_TRUE(fs::exists(projet / "Mix.wav"));
    EXPECT_EQ(lignes("export : « " + (projet / "Mix.wav").string() +
                     " » laissé sur le Mac, importation automatique coupée pour ce projet"),
              1U);
    EXPECT_TRUE(montees.empty());
    EXPECT_TRUE(evenements().empty());
}

TEST_F(Rangement, UnTelechargementRecentResteOuIlEst) {
    const auto venu = tmp.ecrire("maison/Downloads/Mix.wav", "nouveau");
    // Once its path is noted this way, the file is left in Downloads and nothing is written about
    // it.
    activite::retenir_pose(venu);
    ranger_jusqu_au_bout(venu);
    EXPECT_TRUE(fs::exists(venu));
    EXPECT_EQ(lignes("export :"), 0U);
    EXPECT_TRUE(montees.empty());
}

TEST_F(Rangement, DeuxCreationsEtLeDeplacementLuiMemeNeRangentQuUneFois) {
    const auto venu = tmp.ecrire("maison/Downloads/Mix.wav", "nouveau");
    runtime = std::make_unique<socle::Runtime>(essais_service::options_runtime());
    auto premier = essais_service::demarrer(*runtime, ranger(essai.appli, venu));
    // Waits until the first filing sleeps between two readings. By then it has listed its path, so
    // the second one is sure to find it there.
    ASSERT_TRUE(manuelle.attendre_dormeurs(1));
    // The second event for the source ends at once, without a reading.
    auto second = essais_service::demarrer(*runtime, ranger(essai.appli, venu));
    // Time is not moved here, so the second filing can finish only if it never goes to sleep.
    ASSERT_TRUE(soutien::attendre_que([&] { return essais_service::pret(second); }));
    EXPECT_EQ(lectures, 1);
    // The move's own event at the destination, seen while the file goes up, finds it listed: its
    // filing would end at once, and the followers leave it alone.
    pendant_montee = [&](const fs::path& d) {
        // The destination has to be listed before the upload ends. Otherwise the event caused by
        // the move itself would start a second filing of the same file.
        EXPECT_TRUE(est_en_cours(essai.appli, d));
        EXPECT_TRUE(est_candidat(essai.appli, d));
    };
    EXPECT_GE(essais_service::conduire(
                  manuelle, [&] { return essais_service::pret(premier); }, 1s),
              0);
    premier.get();
    // Four readings in all, so the duplicate event added none.
    EXPECT_EQ(lectures, 4);
    EXPECT_EQ(montees.size(), 1U);
    EXPECT_EQ(evenements().size(), 1U);
}

TEST_F(Rangement, UnNomDeVarianteContinueLaSerie) {
    // The series is found in the Exports subfolder, but the next member is placed in the project
    // folder itself. A name ending in a date counts as a variant of Mix, so it becomes Mix v2.wav
    // and not Mix (2).wav.
    tmp.ecrire("Activite/Mix/Exports/Mix v1.wav", "1");
    const auto venu = tmp.ecrire("maison/Downloads/Mix 2024-05-01.wav", "2");
    ranger_jusqu_au_bout(venu);
    EXPECT_EQ(DossierTemporaire::lire(projet / "Mix v2.wav"), "2");
    // Inside the project folder too.
    const auto sur_place = tmp.ecrire("Activite/Mix/Mix (3).wav", "3");
    // A file already in the project folder is renamed when its name is a variant. v3 follows the
    // v2 filed just above.
    ranger_jusqu_au_bout(sur_place);
    EXPECT_FALSE(fs::exists(sur_place));
    EXPECT_EQ(DossierTemporaire::lire(projet / "Mix v3.wav"), "3");
}

TEST_F(Rangement, LEvenementPorteLeFichierQueLeRegistreConnait) {
    const auto venu = tmp.ecrire("maison/Downloads/Mix.wav", "nouveau");
    envoyes = 0;
    // Plays the registry being filled while the upload runs. The record carries the size and
    // modification time read from the moved file, so it matches what is on the disk when the event
    // is built.
    pendant_montee = [&](const fs::path& d) {
        struct stat s {};
        ASSERT_EQ(::stat(d.c_str(), &s), 0);
        const auto vu = registre::lire(essai.appli);
        registre::Registre r = *vu;
        r.fichiers[d.string()] = registre::Fiche{"f-9",
                                                 "p-1",
                                                 1,
                                                 "",
                                                 static_cast<std::uint64_t>(s.st_size),
                                                 static_cast<std::uint64_t>(s.st_mtim.tv_sec),
                                                 "poste"};
        registre::fusionner(essai.appli, vu, std::move(r));
    };
    ranger_jusqu_au_bout(venu);
    ASSERT_EQ(evenements().size(), 1U);
    // The id comes from a registry read made after the upload, since the record did not exist
    // before it.
    EXPECT_EQ(evenements()[0].charge, R"({"projet":"p-1","fichier":"f-9","nom":"Mix.wav"})");
    // Nothing went up this time: said, and the event still goes.
    EXPECT_EQ(
        lignes("export : « " + (projet / "Mix.wav").string() + " » rangé, pas encore sur VELK"),
        1U);
}

// --- The watcher ---

TEST_F(Rangement, LeGuetPrendLesCreationsEtLesRenommages) {
    plateforme::essai::AtelierVeilleurs atelier;
    plateforme::Remplacements r;
    r.creer_veilleur = atelier.fabrique();
    // The replacement has to be in force before the thread starts, because guetter creates its
    // watcher there.
    plateforme::PoseRemplacements pose(std::move(r));
    fs::create_directories(tmp / "maison/VELK");
    std::stop_source arret;
    std::thread fil([&] { guetter(essai.appli, arret.get_token()); });
    // The journal line shows that the watcher is running. Only then can atelier.dernier() be asked
    // for its roots or given changes.
    ASSERT_TRUE(
        soutien::attendre_que([&] { return lignes("export : guet des exports de Live") == 1; }));
    const auto maison = tmp / "maison";
    // The roots are the activity folder recorded in the mirror state, then fixed folders of the
    // home, in this order.
    EXPECT_EQ(atelier.dernier()->racines(),
              (std::vector<fs::path>{tmp / "Activite", maison / "VELK", maison / "Desktop",
                                     maison / "Music", maison / "Documents", downloads}));

    const auto venu = tmp.ecrire("maison/Downloads/Mix.wav", "nouveau");
    const auto autre = tmp.ecrire("maison/Downloads/Autre.wav", "x");
    const auto exporte = tmp.ecrire("Activite/Mix/Exports/Mix v1.wav", "x");
    using plateforme::GenreChangement;
    // Changes of these two kinds must not start a filing, even for a path that would qualify.
    for (const auto genre : {GenreChangement::modification, GenreChangement::suppression}) {
        atelier.dernier()->injecter(plateforme::ChangementFichier{genre, {venu}});
    }
    // None of these three may go up: a name unrelated to the open set, a file already in the
    // project's Exports folder, and a path that does not exist.
    atelier.dernier()->injecter(
        plateforme::ChangementFichier{GenreChangement::creation, {autre, exporte, tmp / "rien"}});
    // A rename carries the old path and then the new one. The new one is treated like a creation,
    // which is how a file that gets its final name only once complete is picked up.
    atelier.dernier()->injecter(
        plateforme::ChangementFichier{GenreChangement::renommage, {tmp / "avant.wav", venu}});
    EXPECT_GE(essais_service::conduire(
                  manuelle,
                  [&] {
                      std::lock_guard v(verrou);
                      return !montees.empty();
                  },
                  1s),
              0)
        << essai.journal();
    EXPECT_EQ(montees, (std::vector<std::vector<fs::path>>{{projet / "Mix.wav"}}));
    // The stop request must come before the join, since the thread stays in guetter until its
    // token asks it to end.
    arret.request_stop();
    fil.join();
}

} // namespace
} // namespace velk::exports
