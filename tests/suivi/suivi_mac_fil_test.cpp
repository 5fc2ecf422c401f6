// The watch thread of a followed folder, over the watcher's test double and hand-moved time.

#include "suivi/suivi_mac.hpp"

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <memory>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "bibliotheque/racine.hpp"
#include "etat/registre.hpp"
#include "plateforme/entree_disque.hpp"
#include "plateforme/essai/veilleur_essai.hpp"
#include "plateforme/remplacements.hpp"
#include "socle/horloge.hpp"
#include "soutien/appli_essai.hpp"
#include "soutien/attendre.hpp"
#include "soutien/dossier_temporaire.hpp"
#include "suivi/suivi_mac_controle.hpp"
#include "suivi/suivi_mac_revoir.hpp"
#include "veille/exports.hpp"

namespace velk::suivi_mac {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using plateforme::ChangementFichier;
using plateforme::ErreurVeille;
using plateforme::GenreChangement;

struct Guet : ::testing::Test {
    socle::horloge::Manuelle manuelle;
    plateforme::essai::AtelierVeilleurs atelier;
    std::optional<plateforme::PoseRemplacements> pose;
    soutien::AppliEssai essai;
    fs::path racine = "/suivi/Activite";
    std::mutex verrou;
    std::vector<std::vector<fs::path>> lots;
    std::stop_source arret;
    std::thread fil;

    void SetUp() override {
        plateforme::Remplacements r;
        r.creer_veilleur = atelier.fabrique();
        pose.emplace(std::move(r));
    }
    void TearDown() override {
        arret.request_stop();
        if (fil.joinable()) {
            fil.join();
        }
    }
    void demarrer() {
        fil = std::thread([this] {
            guetter_racine(essai.appli, "org-1", racine, arret.get_token(),
                           [this](std::vector<fs::path> chemins) {
                               std::lock_guard v(verrou);
                               lots.push_back(std::move(chemins));
                           });
        });
        ASSERT_TRUE(soutien::attendre_que([&] { return atelier.dernier() != nullptr; }));
        ASSERT_TRUE(soutien::attendre_que([&] {
            return essai.journal().find("suivi du Mac org-1 : « " + racine.string() + " »") !=
                   std::string::npos;
        }));
    }
    // An event, and the moment the thread has taken it from its queue.
    void changer(std::vector<fs::path> chemins) {
        atelier.dernier()->injecter(
            ChangementFichier{GenreChangement::modification, std::move(chemins)});
        // The thread takes it at once: the batch's clock must start before time is moved.
        std::this_thread::sleep_for(300ms);
    }
    std::size_t nombre_de_lots() {
        std::lock_guard v(verrou);
        return lots.size();
    }
    std::vector<fs::path> lot(std::size_t i) {
        std::lock_guard v(verrou);
        auto l = lots.at(i);
        std::sort(l.begin(), l.end());
        return l;
    }
    // The thread checks at each event and at least once a real second.
    void laisser_regarder() { std::this_thread::sleep_for(1200ms); }
};

// A batch goes once its folder has been quiet for 2 s, never before 5 s after its first path,
// and after a minute even while events keep coming.
TEST_F(Guet, UnLotPartQuandSonDossierSeTaitPasAvantCinqSecondesNiApresUneMinute) {
    demarrer();
    changer({racine / "a.wav"});
    manuelle.avancer(4900ms);
    changer({racine / "b.wav", "/ailleurs/c.wav", racine / "a.wav"});
    laisser_regarder();
    EXPECT_EQ(nombre_de_lots(), 0U);
    // 5 s have passed, but the folder spoke 0.1 s ago, then 1.9 s ago.
    manuelle.avancer(100ms);
    laisser_regarder();
    EXPECT_EQ(nombre_de_lots(), 0U);
    manuelle.avancer(1800ms);
    laisser_regarder();
    EXPECT_EQ(nombre_de_lots(), 0U);

    manuelle.avancer(100ms);
    ASSERT_TRUE(soutien::attendre_que([&] { return nombre_de_lots() == 1; }));
    EXPECT_EQ(lot(0), (std::vector<fs::path>{racine / "a.wav", racine / "b.wav"}));
    // No set in it: no line.
    EXPECT_EQ(essai.journal().find("avec une session"), std::string::npos);

    // The next batch has its own clock; quiet from its first path on, it goes at 5 s.
    changer({racine / "d.als"});
    laisser_regarder();
    EXPECT_EQ(nombre_de_lots(), 1U);
    manuelle.avancer(5s);
    ASSERT_TRUE(soutien::attendre_que([&] { return nombre_de_lots() == 2; }));
    EXPECT_EQ(lot(1), (std::vector<fs::path>{racine / "d.als"}));
    EXPECT_NE(essai.journal().find("suivi du Mac : lot de 1 chemins avec une session, parti 5.0 s "
                                   "après son premier événement"),
              std::string::npos)
        << essai.journal();

    // A burst that never stops: an event every 1.5 s, the batch still goes at a minute.
    changer({racine / "e.wav"});
    for (int i = 0; i < 39; ++i) {
        manuelle.avancer(1500ms);
        atelier.dernier()->injecter(
            ChangementFichier{GenreChangement::modification, {racine / "e.wav"}});
        ASSERT_TRUE(
            soutien::attendre_que([&] { return atelier.dernier()->file()->taille() == 0; }));
        std::this_thread::sleep_for(20ms);
    }
    EXPECT_EQ(nombre_de_lots(), 2U);
    manuelle.avancer(1500ms);
    ASSERT_TRUE(soutien::attendre_que([&] { return nombre_de_lots() == 3; }));
}

TEST_F(Guet, LePremierLotTientCeQuiAChangeAvantLeGuet) {
    soutien::DossierTemporaire arbre;
    racine = arbre / "Activite";
    const auto projet = racine / "En cours" / "P";
    const auto garde = arbre.ecrire("Activite/En cours/P/garde.wav", "g");
    const auto change = arbre.ecrire("Activite/En cours/P/Sons/change.wav", "c");
    const auto neuf = arbre.ecrire("Activite/En cours/P/neuf.wav", "n");
    arbre.ecrire("Activite/En cours/P/.cache", "x");
    arbre.ecrire("Activite/Ailleurs/hors.wav", "h");
    registre::Registre r;
    r.projets[projet.string()] = "p";
    // A project folder gone whole is the relinking's, not a batch of deletions.
    r.projets[(racine / "Parti").string()] = "q";
    const auto fiche = [](const fs::path& chemin, std::uint64_t taille) {
        registre::Fiche f;
        f.fichier = "f-" + chemin.filename().string();
        f.taille = taille;
        f.modifie =
            plateforme::examiner_entree(chemin) ? plateforme::examiner_entree(chemin)->modifie : 1;
        return f;
    };
    r.fichiers[garde.string()] = fiche(garde, 1);
    r.fichiers[change.string()] = fiche(change, 99);
    r.fichiers[(projet / "parti.wav").string()] = fiche(projet / "parti.wav", 5);
    r.fichiers[(racine / "Parti" / "x.wav").string()] = fiche(racine / "Parti" / "x.wav", 5);
    essai.dossier.ecrire("dossier.json", registre::encoder(r));
    (void)registre::lire(essai.appli);

    demarrer();
    // The batch's clock starts once the folder has been looked at.
    ASSERT_TRUE(soutien::attendre_que(
        [&] { return essai.journal().find("changés pendant l'absence") != std::string::npos; }));
    manuelle.avancer(5s);
    ASSERT_TRUE(soutien::attendre_que([&] { return nombre_de_lots() == 1; }));
    EXPECT_EQ(lot(0), (std::vector<fs::path>{projet / "Sons/change.wav", projet / "neuf.wav",
                                             projet / "parti.wav"}));
    EXPECT_NE(essai.journal().find("suivi du Mac org-1 : 3 chemin(s) changés pendant l'absence"),
              std::string::npos)
        << essai.journal();
}

TEST_F(Guet, UnExportDuSetOuvertEstLaisseAuRangement) {
    soutien::DossierTemporaire tmp;
    racine = tmp.chemin();
    const auto projet = tmp / "Mix";
    fs::create_directories(projet);
    bibliotheque::relier(essai.appli, "p-1", projet);
    exports::Essai live;
    live.set_ouvert = [projet] { return std::optional(projet / "Mix.als"); };
    exports::regler_pour_essai(essai.appli, live);
    demarrer();
    changer({projet / "Mix.wav", projet / "Mix.als", projet / "Exports/Mix v1.wav"});
    manuelle.avancer(5s);
    ASSERT_TRUE(soutien::attendre_que([&] { return nombre_de_lots() == 1; }));
    EXPECT_EQ(lot(0), (std::vector<fs::path>{projet / "Exports/Mix v1.wav", projet / "Mix.als"}));
}

TEST_F(Guet, LaRetenueGardeLeLotQuiGrossit) {
    demarrer();
    reporter_controle(true);
    changer({racine / "a.wav"});
    manuelle.avancer(60s);
    changer({racine / "b.wav"});
    laisser_regarder();
    EXPECT_EQ(nombre_de_lots(), 0U);
    manuelle.avancer(3600s);
    ASSERT_TRUE(soutien::attendre_que([&] { return nombre_de_lots() == 1; }));
    EXPECT_EQ(lot(0), (std::vector<fs::path>{racine / "a.wav", racine / "b.wav"}));
}

TEST_F(Guet, LaLimiteDuSystemeEstDiteUneFoisEtLeGuetContinue) {
    atelier.echouer_prochain({ErreurVeille::Genre::limite_atteinte, "limite", racine / "x"});
    demarrer();
    atelier.dernier()->injecter(
        ErreurVeille{ErreurVeille::Genre::limite_atteinte, "limite", racine / "y"});
    atelier.dernier()->injecter(
        ErreurVeille{ErreurVeille::Genre::debordement, "perdus", std::nullopt});
    changer({racine / "a.wav"});
    manuelle.avancer(5s);
    ASSERT_TRUE(soutien::attendre_que([&] { return nombre_de_lots() == 1; }));
    const auto j = essai.journal();
    const std::string limite = "suivi du Mac org-1 : limite de guet du système atteinte sous « " +
                               (racine / "x").string() +
                               " », ces dossiers attendent la comparaison périodique";
    EXPECT_NE(j.find(limite), std::string::npos) << j;
    EXPECT_EQ(j.find("limite de guet", j.find(limite) + limite.size()), std::string::npos) << j;
    EXPECT_NE(j.find("suivi du Mac org-1 : trop de changements à la fois"), std::string::npos);
}

// What a replay looked at again and put back goes into the folder's next batch; until the
// thread takes it, it counts as work under way. A path no watched folder holds is only said.
TEST_F(Guet, LesCheminsRemisVontAuLotSuivant) {
    demarrer();
    reporter(essai.appli, {racine / "x.wav", "/ailleurs/y.wav"});
    EXPECT_NE(essai.journal().find("« /ailleurs/y.wav » n'est dans aucun dossier guetté"),
              std::string::npos);
    EXPECT_GE(lots_en_cours(essai.appli), 1U);
    ASSERT_TRUE(soutien::attendre_que([&] { return reportes_en_attente(essai.appli) == 0; }));
    EXPECT_EQ(lots_en_cours(essai.appli), 1U);
    manuelle.avancer(ATTENTE_LOT);
    ASSERT_TRUE(soutien::attendre_que([&] { return nombre_de_lots() == 1; }));
    EXPECT_EQ(lot(0), (std::vector<fs::path>{racine / "x.wav"}));
    // Putting back is no event: the path does not count as changed lately.
    EXPECT_FALSE(change_recemment(essai.appli, racine / "x.wav"));
}

// The followed folder unplugged (here moved away, as the watcher then reports it lost) and
// plugged back: one line, an empty folder in its place is not it, it is watched again once it
// is back, and with nothing changed meanwhile no batch, so no deletion, goes.
TEST_F(Guet, UnDossierPerduEstDitUneFoisEtSuiviDeNouveauASonRetour) {
    soutien::DossierTemporaire arbre;
    racine = arbre / "Activite";
    const auto projet = racine / "P";
    registre::Registre r;
    r.projets[projet.string()] = "p";
    for (const auto* nom : {"a.wav", "b.wav"}) {
        const auto chemin = arbre.ecrire(fs::path("Activite/P") / nom, nom);
        registre::Fiche f;
        f.fichier = std::string("f-") + nom;
        f.taille = plateforme::examiner_entree(chemin)->taille;
        f.modifie = plateforme::examiner_entree(chemin)->modifie;
        r.fichiers[chemin.string()] = f;
    }
    essai.dossier.ecrire("dossier.json", registre::encoder(r));
    (void)registre::lire(essai.appli);
    demarrer();
    changer({projet / "a.wav"});
    const auto ailleurs = arbre / "Débranché";
    fs::rename(racine, ailleurs);
    for (int i = 0; i < 2; ++i) {
        atelier.dernier()->injecter(
            ErreurVeille{ErreurVeille::Genre::racine_perdue, "perdu", racine});
    }
    const std::string perdu = "suivi du Mac org-1 : dossier suivi « " + racine.string() +
                              " » perdu (démonté, déplacé ou supprimé), suivi de nouveau dès son "
                              "retour";
    ASSERT_TRUE(
        soutien::attendre_que([&] { return essai.journal().find(perdu) != std::string::npos; }));
    EXPECT_EQ(lots_en_cours(essai.appli), 0U);

    // The empty folder a mount point leaves is still not the folder.
    fs::create_directories(racine);
    manuelle.avancer(10s);
    laisser_regarder();
    EXPECT_EQ(atelier.dernier()->racines().size(), 1U);

    fs::remove(racine);
    fs::rename(ailleurs, racine);
    manuelle.avancer(10s);
    const std::string repris = "suivi du Mac org-1 : « " + racine.string() +
                               " » de nouveau là, suivi repris (0 chemin(s) changés pendant "
                               "l'absence)";
    ASSERT_TRUE(soutien::attendre_que([&] {
        return essai.journal().find(repris) != std::string::npos;
    })) << essai.journal();
    EXPECT_EQ(atelier.dernier()->racines().size(), 2U);
    manuelle.avancer(60s);
    laisser_regarder();
    EXPECT_EQ(nombre_de_lots(), 0U);
    const auto j = essai.journal();
    EXPECT_EQ(j.find(perdu, j.find(perdu) + 1), std::string::npos) << j;
}

// A followed folder not there when its thread starts (a disk not plugged in yet): said once,
// looked for every 10 s, and once it is there it is watched, with what changed meanwhile (by the
// registry, and an earlier run's saved batch) as its first batch.
TEST_F(Guet, UnDossierAbsentAuDepartEstDitUneFoisEtSuiviDesSonArrivee) {
    soutien::DossierTemporaire arbre;
    racine = arbre / "Activite";
    const auto projet = racine / "P";
    registre::Registre r;
    r.projets[projet.string()] = "p";
    registre::Fiche f;
    f.fichier = "f-a";
    f.taille = 99;
    f.modifie = 1;
    r.fichiers[(projet / "a.wav").string()] = f;
    essai.dossier.ecrire("dossier.json", registre::encoder(r));
    (void)registre::lire(essai.appli);
    const auto sauve = racine / "Nouveau" / "x.wav";
    essai.dossier.ecrire("suivi-lots.json", nlohmann::json{{"version", 1},
                                                           {"racines",
                                                            {{{"racine", racine.string()},
                                                              {"org", "org-1"},
                                                              {"ouvert", {sauve.string()}},
                                                              {"lots", nlohmann::json::array()}}}}}
                                                .dump());
    atelier.echouer_prochain({ErreurVeille::Genre::autre, "introuvable", std::nullopt});
    std::atomic<bool> pret{false};
    fil = std::thread([this, &pret] {
        guetter_racine(
            essai.appli, "org-1", racine, arret.get_token(),
            [this](std::vector<fs::path> chemins) {
                std::lock_guard v(verrou);
                lots.push_back(std::move(chemins));
            },
            [&pret] { pret = true; });
    });
    const std::string absent = "suivi du Mac org-1 : dossier suivi « " + racine.string() +
                               " » absent, suivi dès son arrivée";
    ASSERT_TRUE(soutien::attendre_que([&] {
        return essai.journal().find(absent) != std::string::npos;
    })) << essai.journal();
    // Started: nothing of it holds the follower busy while it is not there.
    ASSERT_TRUE(soutien::attendre_que([&] { return pret.load(); }));
    EXPECT_EQ(lots_en_cours(essai.appli), 0U);
    manuelle.avancer(10s);
    laisser_regarder();
    EXPECT_TRUE(atelier.dernier()->racines().empty());

    arbre.ecrire("Activite/P/a.wav", "a");
    manuelle.avancer(10s);
    ASSERT_TRUE(soutien::attendre_que([&] {
        return essai.journal().find("suivi du Mac org-1 : 2 chemin(s) changés pendant l'absence, "
                                    "rejoués") != std::string::npos;
    })) << essai.journal();
    EXPECT_NE(essai.journal().find("suivi du Mac org-1 : « " + racine.string() + " »"),
              std::string::npos);
    EXPECT_EQ(atelier.dernier()->racines(), std::vector<fs::path>{racine});
    manuelle.avancer(ATTENTE_LOT);
    ASSERT_TRUE(soutien::attendre_que([&] { return nombre_de_lots() == 1; }));
    EXPECT_EQ(lot(0), (std::vector<fs::path>{sauve, projet / "a.wav"}));
    const auto j = essai.journal();
    EXPECT_EQ(j.find(absent, j.find(absent) + 1), std::string::npos) << j;
}

// A folder there that cannot be watched is said once with the reason and tried again; asked to
// stop meanwhile, the thread ends at once and stops its watcher.
TEST_F(Guet, UnDossierImpossibleAGuetterEstReessayeEtLArretEstAussitotEntendu) {
    soutien::DossierTemporaire arbre;
    racine = arbre.chemin();
    atelier.echouer_prochain({ErreurVeille::Genre::autre, "refusé", std::nullopt});
    std::atomic<bool> fini{false};
    fil = std::thread([this, &fini] {
        guetter_racine(essai.appli, "org-1", racine, arret.get_token(),
                       [](std::vector<fs::path>) {});
        fini = true;
    });
    ASSERT_TRUE(soutien::attendre_que([&] {
        return essai.journal().find("suivi du Mac org-1 : dossier suivi « " + racine.string() +
                                    " » impossible à guetter (refusé), essayé de nouveau toutes "
                                    "les 10 s") != std::string::npos;
    })) << essai.journal();
    arret.request_stop();
    ASSERT_TRUE(soutien::attendre_que([&] { return fini.load(); }));
    EXPECT_TRUE(atelier.dernier()->arrete());
    EXPECT_TRUE(atelier.dernier()->racines().empty());
}

TEST_F(Guet, UnSeulFilParRacine) {
    EXPECT_TRUE(lancer_fil_suivi(essai.appli, "org-1", racine));
    EXPECT_TRUE(lancer_fil_suivi(essai.appli, "org-1", "/suivi/Activite/"));
    EXPECT_TRUE(lancer_fil_suivi(essai.appli, "org-2", "/suivi/activite"));
    ASSERT_TRUE(soutien::attendre_que([&] { return atelier.veilleurs().size() == 2; }));
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(atelier.veilleurs().size(), 2U);
    std::lock_guard v(RACINES_SUIVIES(essai.appli).verrou);
    EXPECT_EQ(RACINES_SUIVIES(essai.appli).racines,
              (std::vector<fs::path>{racine, "/suivi/activite"}));
}

// The same on the system's watcher over a real file system, where the test may mount one:
// unmounted, the folder is said lost once; the empty mount point left is not it; mounted again, it
// is watched again (a file written then comes in a batch) and nothing of it was a deletion.
TEST(GuetSysteme, UnDisqueDemonteEtRemonteEstSuiviDeNouveauSansRienSupprimer) {
    soutien::DossierTemporaire arbre;
    const auto disque = arbre / "disque";
    const auto racine = arbre / "Activite";
    fs::create_directories(racine);
    arbre.ecrire("disque/P/a.wav", "a");
    arbre.ecrire("disque/P/b.wav", "bb");
    // A disk of its own (a bind mount would leave the folder's files on a file system that
    // stays mounted), holding the same files, of the same dates, each time it is mounted.
    bool monte = false;
    const auto monter = [&] {
        monte = std::system(("mount -t tmpfs velk-essai '" + racine.string() +
                             "' 2>/dev/null && cp -a '" + disque.string() + "/.' '" +
                             racine.string() + "'")
                                .c_str()) == 0;
        return monte;
    };
    const auto demonter = [&] {
        if (monte && std::system(("umount '" + racine.string() + "'").c_str()) == 0) {
            monte = false;
        }
        return !monte;
    };
    if (!monter()) {
        GTEST_SKIP() << "aucun montage possible ici (le cas est couvert par le veilleur d'essai)";
    }
    // Never leaves a file system mounted in the temporary folder, whatever fails.
    const std::unique_ptr<void, std::function<void(void*)>> demontage(
        &monte, [&](void*) { (void)demonter(); });
    socle::horloge::Manuelle manuelle;
    soutien::AppliEssai essai;
    registre::Registre r;
    r.projets[(racine / "P").string()] = "p";
    for (const auto* nom : {"a.wav", "b.wav"}) {
        const auto chemin = racine / "P" / nom;
        registre::Fiche f;
        f.fichier = std::string("f-") + nom;
        f.taille = plateforme::examiner_entree(chemin)->taille;
        f.modifie = plateforme::examiner_entree(chemin)->modifie;
        r.fichiers[chemin.string()] = f;
    }
    essai.dossier.ecrire("dossier.json", registre::encoder(r));
    (void)registre::lire(essai.appli);
    std::mutex verrou;
    std::vector<std::vector<fs::path>> lots;
    std::stop_source arret;
    std::thread fil([&] {
        guetter_racine(essai.appli, "org-1", racine, arret.get_token(),
                       [&](std::vector<fs::path> chemins) {
                           std::lock_guard v(verrou);
                           lots.push_back(std::move(chemins));
                       });
    });
    const auto dit = [&](const std::string& ligne) {
        return essai.journal().find(ligne) != std::string::npos;
    };
    EXPECT_TRUE(soutien::attendre_que(
        [&] { return dit("suivi du Mac org-1 : « " + racine.string() + " »"); }));
    EXPECT_TRUE(demonter());
    const std::string perdu =
        "suivi du Mac org-1 : dossier suivi « " + racine.string() + " » perdu";
    EXPECT_TRUE(soutien::attendre_que([&] { return dit(perdu); })) << essai.journal();
    manuelle.avancer(10s);
    std::this_thread::sleep_for(1200ms);
    EXPECT_FALSE(dit("de nouveau là"));
    EXPECT_TRUE(monter());
    manuelle.avancer(10s);
    EXPECT_TRUE(soutien::attendre_que([&] {
        return dit("suivi du Mac org-1 : « " + racine.string() +
                   " » de nouveau là, suivi repris (0 chemin(s) changés pendant l'absence)");
    })) << essai.journal();
    const auto neuf = racine / "P" / "neuf.wav";
    std::ofstream(neuf) << "n";
    std::this_thread::sleep_for(300ms);
    manuelle.avancer(5s);
    EXPECT_TRUE(soutien::attendre_que([&] {
        std::lock_guard v(verrou);
        return !lots.empty();
    }));
    {
        std::lock_guard v(verrou);
        EXPECT_EQ(lots, (std::vector<std::vector<fs::path>>{{neuf}}));
    }
    const auto j = essai.journal();
    EXPECT_EQ(j.find(perdu, j.find(perdu) + 1), std::string::npos) << j;
    arret.request_stop();
    fil.join();
    EXPECT_TRUE(demonter());
}

TEST(CheminAJeter, DansLeDossierDesDonneesSansLeCreer) {
    soutien::AppliEssai essai;
    fs::remove_all(essai.donnees());
    EXPECT_EQ(chemin_a_jeter(essai.appli), essai.donnees() / "a-jeter.jsonl");
    EXPECT_FALSE(fs::exists(essai.donnees()));
    app::Appli sans(std::nullopt);
    EXPECT_EQ(chemin_a_jeter(sans), std::nullopt);
}

} // namespace
} // namespace velk::suivi_mac
