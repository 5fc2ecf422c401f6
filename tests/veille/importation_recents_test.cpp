// The intake of watched files, pass by pass on hand-moved time.

#include <fstream>
#include <set>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "envois/envois_file.hpp"
#include "etat/empreinte.hpp"
#include "socle/horloge.hpp"
#include "soutien/appli_essai.hpp"
#include "soutien/dossier_temporaire.hpp"
#include "soutien/empreinte_essai.hpp"
#include "soutien/textes_essai.hpp"
#include "veille/importation.hpp"
#include "veille/veille.hpp"

namespace velk::importation {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using envois::EtatTache;
using soutien::DossierTemporaire;
using soutien::occurrences;

constexpr const char* PROJET = "0b6f3c1e-2a4d-4e5f-9a7b-8c9d0e1f2a3b";

// Fills the file with one repeated letter and replaces what was there, so two files of one size
// have the same content, and a new version is made by giving another size.
void ecrire(const fs::path& chemin, std::size_t octets) {
    fs::create_directories(chemin.parent_path());
    std::ofstream(chemin, std::ios::binary) << std::string(octets, 'a');
}

// A watched folder on a clock moved by hand. Tests note a file as the watcher would, move the time
// and run passes themselves, so no test has to wait.
struct Prise : ::testing::Test {
    socle::horloge::Manuelle manuelle;
    soutien::AppliEssai essai;
    DossierTemporaire racine;
    fs::path sons = racine / "Brume";

    // The folder must be there before veiller adds a watch on it.
    void SetUp() override { fs::create_directories(sons); }
    // The flag chooses the route: true sends the files to the import plan, false to the queue of
    // sends.
    void veiller(bool pour_import) {
        ASSERT_TRUE(veille::ajouter(essai.appli, sons, PROJET, "EP Brume", pour_import));
    }
    void noter(const fs::path& chemin) { veille::noter_recent(essai.appli, chemin); }
    void passe() { traiter_recents(essai.appli); }
    // Returns a copy made under the queue's lock, so the tests can look at it after the lock is
    // released.
    std::vector<envois::Tache> file() {
        auto& f = essai.appli.etat<envois::File>();
        std::lock_guard v(f.verrou);
        return f.taches;
    }
    // Read without the lock, which is fine here because the passes run on the test's own thread.
    bool recent(const fs::path& chemin) {
        return essai.appli.etat<veille::Veilles>().recents.contains(chemin.string());
    }
    // The key depends on the watch: the bare path for an import, the path with size and time for
    // an ordinary one.
    bool vu(const std::string& cle) {
        return essai.appli.etat<veille::Veilles>().vus.contains(cle);
    }
    std::vector<std::string> evenements(std::string_view nom) {
        std::vector<std::string> charges;
        for (const auto& e : essai.coquille.evenements()) {
            if (e.nom == nom) {
                charges.push_back(e.charge);
            }
        }
        return charges;
    }
};

// Each step: what is written, how far time moves, then one pass; is the file handed on?
TEST_F(Prise, UneCopieLentePartTroisSecondesApresSaDerniereCroissance) {
    veiller(false);
    const auto son = sons / "lente.wav";
    struct Pas {
        std::size_t octets; // 0: left as it is
        std::chrono::milliseconds avance;
        std::size_t en_file;
    };
    // A file leaves once its size has held for 3 s. The steps total 6.5 s from the first sight,
    // but the growth to 300 bytes restarts the wait, so it leaves at the last step and not at the
    // third.
    const std::vector<Pas> pas = {
        {100, 0ms, 0},    // first sight: its size is only recorded
        {0, 2000ms, 0},   // 2 s unchanged
        {300, 1500ms, 0}, // it grew: 3.5 s after the first sight, the wait starts again
        {0, 2900ms, 0},   // 2.9 s: two whole seconds
        {0, 100ms, 1},    // 3 s after its last growth
    };
    // Noted before it exists: the first step writes it, and the first pass comes after that.
    noter(son);
    for (std::size_t i = 0; i < pas.size(); ++i) {
        SCOPED_TRACE(i);
        if (pas[i].octets > 0) {
            ecrire(son, pas[i].octets);
        }
        // The time moves between the write and the pass, so a growth is dated from the pass that
        // sees it, not from the write.
        manuelle.avancer(pas[i].avance);
        passe();
        EXPECT_EQ(file().size(), pas[i].en_file);
    }
    const auto taches = file();
    ASSERT_EQ(taches.size(), 1U);
    EXPECT_EQ(taches[0].etat, EtatTache::repere);
    EXPECT_EQ(taches[0].projet, PROJET);
    EXPECT_EQ(taches[0].projet_titre, "EP Brume");
    // The size queued is the one that held, not the 100 bytes first seen.
    EXPECT_EQ(taches[0].taille, 300U);
    // Once handed on, the file leaves the recent ones and later passes don't look at it again.
    EXPECT_FALSE(recent(son));
    EXPECT_NE(essai.journal().find("\tveille : 1 fichier(s) repéré(s), en attente de ton accord"),
              std::string::npos);
    EXPECT_FALSE(evenements(envois::EVENEMENT_FILE).empty());
    // The key names the size and the time; it is saved.
    EXPECT_NE(
        DossierTemporaire::lire(essai.donnees() / "veilles.json").find(son.string() + "|300|"),
        std::string::npos);
}

TEST_F(Prise, UnFichierVideAttendQuIlGrossisseOuDisparaisse) {
    veiller(false);
    const auto vide = sons / "vide.wav";
    const auto parti = sons / "parti.wav";
    ecrire(vide, 0);
    ecrire(parti, 0);
    noter(vide);
    noter(parti);
    // Passes spread over 20 s, far past the 3 s wait: an unchanged size of zero does not count as
    // a finished copy.
    for (int i = 0; i < 3; ++i) {
        passe();
        manuelle.avancer(10s);
    }
    EXPECT_TRUE(recent(vide));
    EXPECT_TRUE(recent(parti));
    fs::remove(parti);
    ecrire(vide, 10);
    // This pass drops the vanished file and sees the other at 10 bytes for the first time, which
    // is where its 3 s begin.
    passe();
    EXPECT_FALSE(recent(parti));
    manuelle.avancer(3s);
    passe();
    EXPECT_EQ(file().size(), 1U);
    EXPECT_TRUE(essai.appli.etat<veille::Veilles>().recents.empty());
    // A file that disappears is forgotten without a line in the journal.
    EXPECT_EQ(essai.journal().find("parti.wav"), std::string::npos);
}

// Follows two files from the watch to the plan, then checks the events, the journal and what
// happens when one of them changes.
TEST_F(Prise, DeuxFichiersDUneVeillePourImportFontLePlan) {
    veiller(true);
    // Names chosen against the expected order: "b-voix" sorts after "a-basse" but has no
    // sub-folder, so it comes first only if the sub-folder is compared before the name.
    const auto a = sons / "b-voix.wav";
    const auto b = sons / "Prises" / "a-basse.wav";
    ecrire(a, 10);
    ecrire(b, 20);
    noter(a);
    noter(b);
    // The first pass records the sizes, the second, 3 s later, hands the files on. One pass alone
    // would add nothing.
    passe();
    manuelle.avancer(3s);
    passe();

    const auto plan = plan_courant(essai.appli);
    ASSERT_TRUE(plan);
    EXPECT_EQ(plan->racine, sons.string());
    EXPECT_EQ(plan->total_fichiers, 2U);
    EXPECT_EQ(plan->total_octets, 30U);
    ASSERT_EQ(plan->lots.size(), 1U);
    const auto& lot = plan->lots[0];
    EXPECT_EQ(lot.titre, "Brume");
    EXPECT_EQ(lot.dossier, sons.string());
    // The watch already knows its project, so the lot arrives with it, selected and with nothing
    // to create, unlike a lot read from a folder without a match.
    EXPECT_EQ(lot.projet, std::optional<std::string>(PROJET));
    EXPECT_EQ(lot.projet_titre, std::optional<std::string>("EP Brume"));
    EXPECT_TRUE(lot.retenu);
    EXPECT_FALSE(lot.a_creer);
    ASSERT_EQ(lot.fichiers.size(), 2U);
    // None first, then by sub-folder.
    EXPECT_EQ(lot.fichiers[0].chemin, a.string());
    EXPECT_EQ(lot.fichiers[0].sous_dossier, std::nullopt);
    EXPECT_EQ(lot.fichiers[1].nom, "a-basse.wav");
    EXPECT_EQ(lot.fichiers[1].sous_dossier, std::optional<std::string>("Prises"));
    EXPECT_EQ(lot.fichiers[1].sort, SortFichier::neuf);

    std::vector<std::string> ordre;
    for (const auto& e : essai.coquille.evenements()) {
        if (e.nom == EVENEMENT_PLAN || e.nom == EVENEMENT_REPERE) {
            ordre.push_back(e.nom);
        }
    }
    // The whole plan once, after the pass's additions.
    EXPECT_EQ(ordre, (std::vector<std::string>{"import-repere", "import-repere", "plan-import"}));
    std::set<std::string> reperes;
    for (const auto& charge : evenements(EVENEMENT_REPERE)) {
        const auto j = nlohmann::json::parse(charge);
        // Exactly the title and the name: this event stays small, and the whole plan travels in
        // its own event.
        EXPECT_EQ(j.size(), 2U);
        EXPECT_EQ(j.at("projet_titre"), "EP Brume");
        reperes.insert(j.at("nom").get<std::string>());
    }
    // A set, because the order of the two files within a pass is not part of what is promised.
    EXPECT_EQ(reperes, (std::set<std::string>{"a-basse.wav", "b-voix.wav"}));
    const auto journal = essai.journal();
    EXPECT_EQ(occurrences(journal, "surveillance : « "), 2U);
    EXPECT_NE(journal.find("surveillance : « a-basse.wav » repéré pour « EP Brume », en attente de "
                           "validation"),
              std::string::npos);
    EXPECT_NE(journal.find("\tveille : 2 fichier(s) repéré(s), en attente de ton accord"),
              std::string::npos);
    // The summary comes after the last line about a single file.
    EXPECT_GT(journal.find("\tveille : 2"), journal.rfind("surveillance : "));
    // Files for an import wait in the plan and do not enter the queue of sends.
    EXPECT_TRUE(file().empty());
    // Keyed by path: changed afterwards, it is not offered again.
    ecrire(a, 50);
    noter(a);
    passe();
    manuelle.avancer(3s);
    passe();
    EXPECT_EQ(plan_courant(essai.appli)->total_fichiers, 2U);
}

TEST_F(Prise, UneVeillePourImportSauteLeDejaEnvoyeEtLeCheminDejaDansLeLot) {
    veiller(true);
    const auto envoye = sons / "envoye.wav";
    ecrire(envoye, 10);
    // The SHA-256 is that of ten letters "a", exactly what ecrire wrote, so the file is known by
    // its whole content.
    noter_import(essai.appli, *empreinte::calculer(envoye, 10), "f-1",
                 soutien::sha256(std::string(10, 'a')));
    const auto liste = sons / "liste.wav";
    ecrire(liste, 12);
    {
        auto& etat = essai.appli.etat<Importation>();
        // The block ends before the passes run, so the plan's lock is free again when they work on
        // the plan.
        std::lock_guard v(etat.verrou_plan);
        PlanImport plan;
        plan.racine = sons.string();
        LotImport lot;
        lot.id = "lot-1";
        lot.dossier = sons.string();
        lot.fichiers.push_back(
            {liste.string(), "liste.wav", std::nullopt, 12, 0, SortFichier::neuf});
        plan.lots.push_back(lot);
        plan.total_fichiers = 1;
        etat.plan = plan;
    }
    noter(envoye);
    noter(liste);
    passe();
    manuelle.avancer(3s);
    passe();
    // Skipped files are still marked as seen, so they are not examined again at each note of the
    // watcher.
    EXPECT_TRUE(vu(envoye.string()));
    EXPECT_TRUE(vu(liste.string()));
    // Neither file was added and no event was sent, so the total stays at the 1 set by hand.
    EXPECT_EQ(plan_courant(essai.appli)->total_fichiers, 1U);
    EXPECT_EQ(plan_courant(essai.appli)->lots.at(0).fichiers.size(), 1U);
    EXPECT_TRUE(evenements(EVENEMENT_REPERE).empty());
    EXPECT_EQ(essai.journal().find("\tveille :"), std::string::npos);
}

// Thousands of files dropped at once into a folder watched for an import: one "plan-import" per
// pass, carrying them all, and one small "import-repere" per file.
TEST_F(Prise, TroisMilleFichiersDeposesFontUnPlanParPasse) {
    veiller(true);
    constexpr std::size_t NOMBRE = 3'000;
    for (std::size_t i = 0; i < NOMBRE; ++i) {
        const auto son = sons / "Prises" / fmt::format("prise {:04}.wav", i);
        // Sizes run from 10 to 3,009 bytes, one per file, so no two files have the same content.
        ecrire(son, 10 + i);
        noter(son);
    }
    passe();
    manuelle.avancer(3s);
    passe();
    // A pass with nothing left to add must not send the plan a second time.
    passe();
    const auto plans = evenements(EVENEMENT_PLAN);
    ASSERT_EQ(plans.size(), 1U);
    EXPECT_EQ(nlohmann::json::parse(plans[0]).at("lots").at(0).at("fichiers").size(), NOMBRE);
    EXPECT_EQ(evenements(EVENEMENT_REPERE).size(), NOMBRE);
    EXPECT_EQ(plan_courant(essai.appli)->total_fichiers, NOMBRE);
}

// A take re-rendered with the length, the intro and the tail of one sent from here joins the
// plan: only its whole content could say it went up.
TEST_F(Prise, UnePriseAuxMemesBoutsQuUneEnvoyeeRejointLePlan) {
    veiller(true);
    const std::string bouts(262'144, 'b');
    // 262,144 + 5,000 + 262,144 = 529,288 bytes, with ends long enough to hide a change in the
    // middle from the quick fingerprint.
    const auto envoyee = bouts + std::string(5'000, '1') + bouts;
    const auto prise = sons / "prise.wav";
    // The unnamed stream closes at the end of the statement, so the content is on disk before the
    // fingerprint reads it back.
    std::ofstream(prise, std::ios::binary) << envoyee;
    noter_import(essai.appli, *empreinte::calculer(prise, envoyee.size()), "f-1",
                 soutien::sha256(envoyee));
    // Same length and same ends as the version recorded as sent; only the middle is new.
    std::ofstream(prise, std::ios::binary) << bouts + std::string(5'000, '2') + bouts;
    noter(prise);
    passe();
    manuelle.avancer(3s);
    passe();
    const auto plan = plan_courant(essai.appli);
    ASSERT_TRUE(plan);
    ASSERT_EQ(plan->lots.size(), 1U);
    ASSERT_EQ(plan->lots[0].fichiers.size(), 1U);
    EXPECT_EQ(plan->lots[0].fichiers[0].chemin, prise.string());
    EXPECT_EQ(evenements(EVENEMENT_REPERE).size(), 1U);
}

// Takes one file through four moments: first seen, changed while still waiting, changed after
// being sent, and noted again unchanged.
TEST_F(Prise, UneVeilleOrdinaireReproposeUneNouvelleVersionSaufEnRoute) {
    veiller(false);
    const auto son = sons / "mix.wav";
    // One full intake: write the new size, note the file, one pass to record it and one 3 s later
    // to hand it on.
    const auto prendre = [&](std::size_t octets) {
        ecrire(son, octets);
        noter(son);
        passe();
        manuelle.avancer(3s);
        passe();
    };
    prendre(10);
    ASSERT_EQ(file().size(), 1U);

    // Still spotted: the new version waits behind it, its key spent.
    prendre(20);
    EXPECT_EQ(file().size(), 1U);
    EXPECT_EQ(occurrences(essai.journal(), "\tveille :"), 1U);
    const auto vus = essai.appli.etat<veille::Veilles>().vus.size();
    // Keys carry the size, so the 10-byte and 20-byte versions have one each, even though the
    // second was not queued.
    EXPECT_EQ(vus, 2U);

    // Sent: a new version is offered again.
    {
        auto& f = essai.appli.etat<envois::File>();
        std::lock_guard v(f.verrou);
        // Set by hand in place of a real send: with the first task finished, the path is no longer
        // on its way.
        f.taches[0].etat = EtatTache::fait;
    }
    prendre(30);
    const auto taches = file();
    ASSERT_EQ(taches.size(), 2U);
    EXPECT_EQ(taches[1].etat, EtatTache::repere);
    EXPECT_EQ(taches[1].taille, 30U);

    // The same version again is not: its key is known.
    noter(son);
    passe();
    manuelle.avancer(3s);
    passe();
    EXPECT_EQ(file().size(), 2U);
}

TEST_F(Prise, UnDossierRetireEntreTempsPerdLeFichierSansCle) {
    veiller(false);
    const auto son = sons / "seul.wav";
    ecrire(son, 10);
    noter(son);
    passe();
    // The watch goes after the size was recorded and before the 3 s are over, so the second pass
    // finds a ready file that no watch holds.
    veille::retirer(essai.appli, veille::liste(essai.appli).at(0).id);
    manuelle.avancer(3s);
    passe();
    EXPECT_FALSE(recent(son));
    // No key is spent on it, since it was offered to no one.
    EXPECT_TRUE(essai.appli.etat<veille::Veilles>().vus.empty());
    EXPECT_TRUE(file().empty());
}

// Adding, removing and handing on from three threads: the file always reads back as memory.
TEST(PriseConcurrente, VeillesJsonRelitCeQueLaMemoireTient) {
    soutien::AppliEssai essai;
    DossierTemporaire racine;
    const auto permanent = racine / "Permanent";
    fs::create_directories(permanent);
    // Stays for the whole test, so the third thread's files have a watch at each pass.
    ASSERT_TRUE(veille::ajouter(essai.appli, permanent, PROJET, "Permanent", false));
    auto ajouts = [&](std::string nom, bool pour_import) {
        for (int i = 0; i < 25; ++i) {
            const auto dossier = racine / fmt::format("{}-{}", nom, i);
            ecrire(dossier / "deja.wav", 5);
            auto v = veille::ajouter(essai.appli, dossier, PROJET, nom, pour_import);
            ASSERT_TRUE(v) << v.error();
            // Removes the even turns, 0 to 24: 13 of the 25 watches go and 12 stay.
            if (i % 2 == 0) {
                veille::retirer(essai.appli, v->id);
            }
        }
    };
    std::thread un(ajouts, "ordinaire", false);
    std::thread deux(ajouts, "import", true);
    std::thread trois([&] {
        auto& etat = essai.appli.etat<veille::Veilles>();
        for (int i = 0; i < 25; ++i) {
            const auto son = permanent / fmt::format("son-{}.wav", i);
            ecrire(son, 8);
            {
                std::lock_guard v(etat.verrou_recents);
                // Dated 5 s back with its true size of 8 bytes, so a single pass sees it as
                // settled. This test uses the real clock and would otherwise wait 3 s for each
                // file.
                etat.recents[son.string()] = {8, socle::horloge::maintenant() - 5s};
            }
            traiter_recents(essai.appli);
        }
    });
    // Everything below reads the state without locks, which is allowed only once the three threads
    // have ended.
    un.join();
    deux.join();
    trois.join();

    const auto lu =
        nlohmann::json::parse(DossierTemporaire::lire(essai.donnees() / "veilles.json"));
    auto& etat = essai.appli.etat<veille::Veilles>();
    // Both sides are parsed and written out again, so a difference in spacing does not count and a
    // difference in content does.
    EXPECT_EQ(lu.at("veilles").dump(),
              nlohmann::json::parse(veille::liste_json(essai.appli)).dump());
    // Compared as sets, since the order of the saved keys carries no meaning.
    std::unordered_set<std::string> vus;
    for (const auto& v : lu.at("vus")) {
        vus.insert(v.get<std::string>());
    }
    EXPECT_EQ(vus, etat.vus);
    EXPECT_EQ(etat.vus.size(), 25U + 25U);
    // The permanent watch and the 12 left by each of the two adding threads.
    EXPECT_EQ(lu.at("veilles").size(), 1U + 12U + 12U);
}

} // namespace
} // namespace velk::importation
