// The catch-up of linked projects against the stand-in service: what goes up, the cap on one
// activity's batch, the table of files waiting for upload before and after the uploads, the
// report that follows, and the two running marks.

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <chrono>

#include "envois/envois_file.hpp"
#include "etat/registre.hpp"
#include "miroir/etat_miroir.hpp"
#include "miroir/faits.hpp"
#include "miroir/journaux.hpp"
#include "miroir/marques.hpp"
#include "miroir/parcours.hpp"
#include "miroir/rattrapage.hpp"
#include "outils_service.hpp"
#include "pont/pont_rattrapage.hpp"
#include "programme_local.hpp"
#include "service/outils_service.hpp"
#include "socle/horloge.hpp"
#include "socle/runtime.hpp"
#include "soutien/attendre.hpp"
#include "soutien/dossier_temporaire.hpp"
#include "soutien/textes_essai.hpp"
#include "veille/reglages.hpp"

namespace velk::essais {
namespace {

using namespace std::chrono_literals;

// The access and modification time that ecrire gives to the files it writes. A test can then
// record a file in the journal or the registry with the same time without reading it back from
// disk.
constexpr std::time_t AUTREFOIS = 1'700'000'000;

// Each test gets its own account, activity, root folder and application data, while one service
// serves the whole suite. The waiting table, the suspension flag and the running marks are global
// to the process, so SetUp and TearDown must bring them back to rest or one test would change the
// next.
class Rattrapage : public SuiteServiceLocal<Rattrapage> {
protected:
    static void SetUpTestSuite() { demarrer_service({"--controle"}); }
    void SetUp() override {
        // The counter outlives the fixture object, which is rebuilt for each test. The service
        // keeps its accounts from one test to the next, so each account needs an address of its
        // own.
        static int numero = 0;
        reglages::oublier_reglages();
        vider_la_table();
        courriel = fmt::format("rattrapage{}@velk.test", ++numero);
        compte = nouveau_compte(s(), courriel);
        org = s().controle("POST", "activites",
                           {{"nom", "Label"}, {"membres", {{{"utilisateur", compte.id}}}}})["id"];
        essai = appli_sur(s());
        ASSERT_NO_FATAL_FAILURE(connecter(s(), *essai, courriel));
        (void)registre::lire(essai->appli);
        // The root is given twice: here as a map from activity to path with a closing slash, then
        // below in the mirror state without one. Both must name the same folder.
        essai->dossier.ecrire("activites.json", json{{org, racine().string() + "/"}}.dump());
        miroir::EtatMiroir etat;
        etat.org = org;
        etat.racine = racine().string();
        miroir::enregistrer_etat(essai->appli, etat);
    }
    // The runtime goes before the manual clock because its tasks may be asleep on that clock. The
    // table is emptied after the runtime has stopped, so that no pass still running can fill it
    // again.
    void TearDown() override {
        envois::SUSPENDUS.store(false);
        miroir::miroir_en_cours.store(false);
        runtime.reset();
        manuelle.reset();
        reglages::oublier_reglages();
        vider_la_table();
    }
    static void vider_la_table() {
        const std::scoped_lock verrou(miroir::EN_ATTENTE.verrou);
        miroir::EN_ATTENTE.projets.clear();
    }

    fs::path racine() const { return local.chemin() / "Racine"; }
    // A service project of the activity, linked to its folder under the root.
    std::string lier(const std::string& nom) {
        const std::string id =
            s().controle("POST", "projets", {{"titre", nom}, {"org", org}})["id"];
        const auto dossier = racine() / "Clients" / nom;
        fs::create_directories(dossier);
        registre::lier_dossier(essai->appli, dossier, id);
        return id;
    }
    fs::path ecrire(const fs::path& relatif, const std::string& contenu) {
        const auto chemin = local.ecrire(fs::path("Racine") / relatif, contenu);
        // Both times are set to whole seconds with zero nanoseconds, so they compare equal to a
        // time kept in seconds. The check below is an EXPECT because an ASSERT cannot be used in a
        // function that returns a value.
        const timespec temps[2] = {{AUTREFOIS, 0}, {AUTREFOIS, 0}};
        EXPECT_EQ(::utimensat(AT_FDCWD, chemin.c_str(), temps, 0), 0);
        return chemin;
    }
    // The runtime is built at the first call and shared by the later passes of the test. Resetting
    // the pointer stops the tasks it still carries, which the last test relies on.
    socle::Runtime& lanceur() {
        if (!runtime) {
            runtime = std::make_unique<socle::Runtime>(essais_service::options_runtime());
        }
        return *runtime;
    }
    // Runs one catch-up to its end and returns its count. That count is of files sent to upload,
    // not of successes: a pass whose only upload is refused with 403 still returns 1, and a pass
    // stopped by the cap returns 0.
    std::uint64_t rattraper(std::optional<std::vector<std::string>> projets = std::nullopt) {
        auto fin = essais_service::demarrer(lanceur(), miroir::rattraper(essai->appli, projets));
        EXPECT_EQ(fin.wait_for(120s), std::future_status::ready) << essai->journal();
        return fin.get();
    }
    std::set<std::string> noms_sur_le_site(const std::string& projet) {
        std::set<std::string> r;
        for (const auto& f : s().controle("GET", "lignes/files")) {
            if (f["project_id"] == projet) {
                r.insert(f["name"].get<std::string>());
            }
        }
        return r;
    }
    // The lists received by the service, by project, in the order they came.
    std::vector<json> rapports(const std::string& projet) {
        // Each element is the list carried by one call, so the size of the result is the number of
        // reports. No element means no report came; an element that is an empty array is a report
        // saying that nothing is missing.
        std::vector<json> r;
        for (const auto& l : s().controle("GET", "rapports?sorte=signaler_non_montes")) {
            if (l["corps"]["p_projet"] == projet) {
                r.push_back(l["corps"]["p_fichiers"]);
            }
        }
        return r;
    }
    // The pass has listed the project's files and waits for the uploads to resume (the
    // registry's writer may sleep on the clock too).
    bool attendre_la_suspension(const std::string& projet) {
        // The manual clock must be in place before this is called, since the condition reads it.
        // Both signs are needed: the table entry shows that the files are listed, the sleeper that
        // something now waits for the clock to move.
        return soutien::attendre_que(
            [&] { return miroir::echecs_en_json().contains(projet) && manuelle->dormeurs() >= 1; });
    }
    // Signs in through the site's own form and carries the cookies over to the project list. The
    // page is therefore read as a browser would see it, not through the control routes.
    std::string page_projets() const {
        const auto r = s().envoyer({"POST",
                                    s().site("/login"),
                                    {"Content-Type: application/x-www-form-urlencoded"},
                                    "email=" + encoder(courriel) + "&mot_de_passe=secret-123",
                                    std::nullopt});
        return s().get(s().site("/app/projects"), {en_cookie(r.cookies())}).corps;
    }
    // Counts over the whole journal since the test began, so the same line written by two passes
    // counts twice. The tests tell passes apart by the numbers inside the message.
    std::size_t nombre(std::string_view motif) const {
        return soutien::occurrences(essai->journal(), motif);
    }

    soutien::DossierTemporaire local;
    std::string courriel;
    Compte compte;
    std::string org;
    std::unique_ptr<soutien::AppliEssai> essai;
    std::optional<socle::horloge::Manuelle> manuelle;
    // Declared last, so it is destroyed first, before the clock and the application that its tasks
    // use, even when TearDown did not get to it.
    std::unique_ptr<socle::Runtime> runtime;
};

// Four passes run in a row over the same folders, so the reports add up. A has one after the first
// pass and still one after the bridge's retry, two after the refused upload, and two again after
// the pass limited to C.
TEST_F(Rattrapage, MonteLesProjetsReliesPuisSignaleCeQuiManque) {
    const auto a = lier("A");
    const auto b = lier("B");
    ecrire("Clients/A/un.wav", "RIFF un");
    ecrire("Clients/A/deux.wav", "RIFF deux");
    // Recorded by the journal with another size, by the registry as it is: not a candidate.
    const auto connu = ecrire("Clients/A/connu.wav", "RIFF connu");
    // The size 3 is not that of the file, which holds 10 bytes, while the registry gets the real
    // size and time just below. The registry's match alone must be enough to keep the file down.
    miroir::noter_fait(essai->appli, connu, 3, AUTREFOIS, "vide");
    registre::noter_fichier(essai->appli, connu, "", a, 1, "", fs::file_size(connu), AUTREFOIS,
                            "poste");
    registre::appliquer_en_attente(essai->appli);
    s().rest("POST", "rpc/regler_import_auto", compte.jeton,
             json{{"p_projet", b}, {"p_oui", false}});
    ecrire("Clients/B/coupe.wav", "RIFF coupé");
    ecrire("Clients/Libre/Libre.als", "un set que le registre ne relie pas");

    // Only un.wav and deux.wav count. connu.wav is already registered, coupe.wav belongs to a
    // project whose automatic import is off, and Libre.als lies in a folder linked to no project,
    // so it is counted apart.
    EXPECT_EQ(rattraper(), 2U) << essai->journal();
    EXPECT_EQ(nombre("rattrapage : 2 fichier(s) à monter dans 1 projet(s), 1 hors d'un projet "
                     "relié (laissés à la montée)"),
              1U)
        << essai->journal();
    EXPECT_EQ(noms_sur_le_site(a), (std::set<std::string>{"deux.wav", "un.wav"}));
    EXPECT_TRUE(noms_sur_le_site(b).empty());
    // Everything of A is recorded now: its entry is gone from the table.
    EXPECT_EQ(miroir::echecs_en_json().dump(), "{}");
    ASSERT_EQ(rapports(a).size(), 1U);
    // An empty list is sent all the same: it is what lets the site's page say further down that
    // everything of A is there.
    EXPECT_EQ(rapports(a)[0], json::array());
    ASSERT_EQ(rapports(b).size(), 1U);
    // The path is relative to the project's folder. The text has 10 characters but 11 bytes, since
    // the accented letter takes two in UTF-8, and no attempt was made because the import is off.
    EXPECT_EQ(rapports(b)[0], (json::array({{{"chemin", "coupe.wav"},
                                             {"essais", 0},
                                             {"octets", 11},
                                             {"raison", "Importation automatique coupée pour ce "
                                                        "projet"}}})));
    EXPECT_EQ(nombre("non montés : liste envoyée au site pour 2 projet(s)"), 1U);
    // The site's project list shows each project's last list.
    const auto page = page_projets();
    EXPECT_NE(page.find("<td class=\"non-montes\">tout est sur le site</td>"), std::string::npos)
        << page;
    EXPECT_NE(page.find("1 fichier(s) pas sur le site : coupe.wav (Importation automatique coupée "
                        "pour ce projet)"),
              std::string::npos)
        << page;

    // Nothing left but the file outside: the bridge's retry counts it and sends nothing new.
    auto fin = essais_service::demarrer(lanceur(), pont::relancer_rattrapage(essai->appli));
    ASSERT_EQ(fin.wait_for(120s), std::future_status::ready);
    EXPECT_EQ(nombre("rattrapage : 0 fichier(s) à monter dans 0 projet(s), 1 hors d'un projet "
                     "relié (laissés à la montée)"),
              1U)
        << essai->journal();
    EXPECT_EQ(rapports(a).size(), 1U);
    EXPECT_EQ(rapports(b).size(), 1U);

    // A refused upload leaves its file in the table, with the reason that sends to the journal.
    const auto cinq = ecrire("Clients/A/cinq.wav", "RIFF cinq");
    // The fault covers the upload route alone and is lifted right after the pass. Left in place,
    // it would also refuse the upload of quatre.wav at the end.
    s().controle("PUT", "pannes", {{"refuser", {{"route", "/api/depot"}, {"statut", 403}}}});
    EXPECT_EQ(rattraper(), 1U);
    s().controle("DELETE", "pannes");
    EXPECT_EQ(
        miroir::echecs_en_json(),
        (json{{a,
               {{"fichiers", {{{"chemin", cinq.string()}, {"raison", miroir::RAISON_PAS_MONTE}}}},
                {"n", 1}}}}))
        << essai->journal();
    ASSERT_EQ(rapports(a).size(), 2U);
    EXPECT_EQ(rapports(a)[1][0]["chemin"], "cinq.wav");
    fs::remove(cinq);

    // A project list keeps the other projects' files down.
    const auto c = lier("C");
    ecrire("Clients/A/trois.wav", "RIFF trois");
    ecrire("Clients/C/quatre.wav", "RIFF quatre");
    EXPECT_EQ(rattraper(std::vector<std::string>{c}), 1U);
    EXPECT_EQ(noms_sur_le_site(c), (std::set<std::string>{"quatre.wav"}));
    EXPECT_EQ(noms_sur_le_site(a).size(), 2U);
    EXPECT_EQ(rapports(a).size(), 2U);
}

// Files outside linked projects count toward the cap although they would not be uploaded. The
// first pass sees 501 and stops before any upload or report; the second sees exactly 500 and goes
// on.
TEST_F(Rattrapage, AuDelaDeCinqCentsRienNeMonte) {
    const auto a = lier("A");
    for (int i = 0; i < 400; ++i) {
        ecrire(fmt::format("Clients/Libre/f{:03}.wav", i), "x");
    }
    ecrire("Clients/Libre/Libre.als", "set");
    for (int i = 0; i < 100; ++i) {
        ecrire(fmt::format("Clients/A/f{:03}.wav", i), "y");
    }
    // 401 outside and 100 inside: 501.
    EXPECT_EQ(rattraper(), 0U);
    EXPECT_EQ(nombre(fmt::format("rattrapage {} : 501 fichiers à monter d'un coup, au-delà de 500 "
                                 ": rien n'est monté, à vérifier",
                                 org)),
              1U)
        << essai->journal();
    // The cap's own message has the activity's identifier between the word and the colon, so this
    // pattern matches only the line of a pass that went on.
    EXPECT_EQ(nombre("rattrapage : "), 0U);
    EXPECT_TRUE(noms_sur_le_site(a).empty());
    EXPECT_TRUE(rapports(a).empty());

    // Exactly 500 go on.
    for (int i = 1; i < 100; ++i) {
        // Starting at 1 leaves f000.wav as the only file of A. The next loop adds 98 outside,
        // which gives 400 + 98 + 1 set = 499 outside and 1 inside.
        fs::remove(racine() / fmt::format("Clients/A/f{:03}.wav", i));
    }
    for (int i = 400; i < 498; ++i) {
        ecrire(fmt::format("Clients/Libre/f{:03}.wav", i), "x");
    }
    EXPECT_EQ(rattraper(), 1U) << essai->journal();
    EXPECT_EQ(nombre("rattrapage : 1 fichier(s) à monter dans 1 projet(s), 499 hors"), 1U)
        << essai->journal();
    EXPECT_EQ(noms_sur_le_site(a), (std::set<std::string>{"f000.wav"}));
    EXPECT_EQ(rapports(a).size(), 1U);
}

TEST_F(Rattrapage, LaTableAvantLesEnvoisEtLesEnvoisSuspendus) {
    const auto a = lier("A");
    const auto un = ecrire("Clients/A/un.wav", "RIFF un");
    ecrire("Clients/A/deux.wav", "RIFF deux");
    miroir::FichierMiroir echoue;
    echoue.chemin = un;
    miroir::noter_echec(essai->appli, echoue,
                        "Refusé par le site (500). Panne [POST /api/depot/x, réponse : {}]");

    // The uploads are suspended and the clock replaced before the pass starts. It then lists its
    // files, finds the uploads stopped and sleeps on a clock that only this test moves, which
    // leaves time to look at the table.
    envois::SUSPENDUS.store(true);
    manuelle.emplace();
    auto fin = essais_service::demarrer(lanceur(), miroir::rattraper(essai->appli));
    ASSERT_TRUE(attendre_la_suspension(a)) << essai->journal();
    const auto table = miroir::echecs_en_json();
    ASSERT_TRUE(table.contains(a)) << table;
    EXPECT_EQ(table[a]["n"], 2);
    std::map<std::string, std::string> raisons;
    for (const auto& f : table[a]["fichiers"]) {
        raisons[fs::path(f["chemin"].get<std::string>()).filename()] = f["raison"];
    }
    // The failure noted beforehand keeps its reason, with a prefix added and the technical part in
    // brackets cut off. A file with no failure just shows that it waits.
    EXPECT_EQ(raisons, (std::map<std::string, std::string>{
                           {"deux.wav", "à monter"},
                           {"un.wav", "pas monté : Refusé par le site (500). Panne"}}));

    // Another catch-up meanwhile does nothing and leaves the mark to the running one.
    {
        auto second = essais_service::demarrer(lanceur(), miroir::rattraper(essai->appli));
        ASSERT_EQ(second.wait_for(10s), std::future_status::ready);
        EXPECT_EQ(second.get(), 0U);
        EXPECT_TRUE(miroir::rattrapage_en_cours.load());
    }

    // Still suspended after one step of 5 s; resumed, the uploads go within the next.
    manuelle->avancer(5s);
    ASSERT_TRUE(manuelle->attendre_dormeurs(1));
    EXPECT_TRUE(noms_sur_le_site(a).empty());
    envois::SUSPENDUS.store(false);
    // conduire has to move the clock, in steps of 5 s, until the pass ends. A plain wait on the
    // future would hang, since real time does not wake a sleeper on the manual clock.
    EXPECT_GE(essais_service::conduire(
                  *manuelle, [&] { return essais_service::pret(fin); }, 5s),
              0)
        << essai->journal();
    EXPECT_EQ(fin.get(), 2U);
    EXPECT_EQ(noms_sur_le_site(a), (std::set<std::string>{"deux.wav", "un.wav"}));
    EXPECT_FALSE(miroir::echecs_en_json().contains(a));
    EXPECT_FALSE(miroir::rattrapage_en_cours.load());
}

TEST_F(Rattrapage, LesMarquesDeLaBoucleEtDUnRattrapageAbandonne) {
    const auto a = lier("A");
    ecrire("Clients/A/un.wav", "RIFF un");

    // While the mirror loop runs, nothing is done and the catch-up's own mark is let go.
    miroir::miroir_en_cours.store(true);
    EXPECT_EQ(rattraper(), 0U);
    EXPECT_FALSE(miroir::rattrapage_en_cours.load());
    // A pass turned away by the mirror loop leaves no line at all in the journal, not even one
    // with zero files.
    EXPECT_EQ(nombre("rattrapage"), 0U);
    miroir::miroir_en_cours.store(false);

    // A pass abandoned in its wait (its run time stops) lets the mark go too.
    envois::SUSPENDUS.store(true);
    manuelle.emplace();
    auto fin = essais_service::demarrer(lanceur(), miroir::rattraper(essai->appli));
    ASSERT_TRUE(attendre_la_suspension(a));
    EXPECT_TRUE(miroir::rattrapage_en_cours.load());
    // Destroying the runtime drops the pass in the middle of its sleep, so the code after its wait
    // does not run. The mark has to be released by the destruction of the pass itself, otherwise
    // later catch-ups would be turned away.
    runtime.reset();
    EXPECT_FALSE(miroir::rattrapage_en_cours.load());
}

} // namespace
} // namespace velk::essais
