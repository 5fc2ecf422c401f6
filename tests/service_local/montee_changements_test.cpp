// Changed files of a project folder going up to the stand-in service: versions, identical
// content recorded without a send, copies while another computer holds the project, folders,
// retries, and the tidy names of variant-named sets.

#include <gtest/gtest.h>

#include <sys/stat.h>

#include "bibliotheque/bibliotheque_montee.hpp"
#include "etat/registre.hpp"
#include "miroir/faits.hpp"
#include "miroir/lignes.hpp"
#include "miroir/rest.hpp"
#include "outils_service.hpp"
#include "ouvrir/montee.hpp"
#include "ouvrir/ouvrir.hpp"
#include "ouvrir/suivi_ouverture.hpp"
#include "ouvrir/verrou.hpp"
#include "plateforme/remplacements.hpp"
#include "programme_local.hpp"
#include "service/outils_service.hpp"
#include "service/reseau.hpp"
#include "socle/horloge.hpp"
#include "socle/runtime.hpp"
#include "soutien/attendre.hpp"
#include "soutien/dossier_temporaire.hpp"

namespace velk::essais {
namespace {

using namespace std::chrono_literals;
using soutien::DossierTemporaire;

// Far enough in the past that nobody is taken to be writing the file.
constexpr std::time_t AUTREFOIS = 1'700'000'000;

// Fixture of the upload tests. The service is shared by the suite, so a test is kept apart by its
// own project on the service, its own signed-in application and its own temporary folder, whose
// "Trabendo" subfolder plays the project folder.
class MonteesDuPoste : public SuiteServiceLocal<MonteesDuPoste> {
protected:
    // The tests read tables, set faults and drop files through the control route, and SetUp needs
    // the demo account and its project, hence both options.
    static void SetUpTestSuite() { demarrer_service({"--controle", "--demo"}); }

    void SetUp() override {
        std::string org;
        // The demo project is looked up just for its activity id, under which the test's project
        // is then created; if the title is missing, the assertion below ends the set-up.
        for (const auto& p : s().controle("GET", "lignes/projects")) {
            if (p["title"] == "Live au Trabendo") {
                org = p["org_id"];
            }
        }
        ASSERT_FALSE(org.empty());
        // A project of its own for each test: the service outlives them.
        projet = s().controle(
            "POST", "projets",
            {{"titre", ::testing::UnitTest::GetInstance()->current_test_info()->name()},
             {"org", org}})["id"];
        essai = appli_sur(s());
        // A fatal assertion inside a helper leaves the helper alone, so it is wrapped here to end
        // SetUp as well.
        ASSERT_NO_FATAL_FAILURE(connecter_demo(s(), *essai));
        (void)registre::lire(essai->appli);
    }
    // Faults live in the shared service and the takeover mark is set without naming an
    // application, so both would reach past this test if left. The runtime stops last, while the
    // application still exists.
    void TearDown() override {
        s().controle("DELETE", "pannes");
        verrou::noter_repris_ailleurs(projet, false);
        runtime.reset();
    }

    // Writes under the project folder and sets access and modification times to `quand`. A rewrite
    // meant to be noticed should pass a later time: "kick-1" and "kick-2" are both six bytes, so
    // size alone does not tell them apart.
    fs::path ecrire(const std::string& relatif, const std::string& contenu,
                    std::time_t quand = AUTREFOIS) {
        const auto chemin = dossier.ecrire(fs::path("Trabendo") / relatif, contenu);
        const timespec temps[2] = {{quand, 0}, {quand, 0}};
        // EXPECT and not ASSERT, because ASSERT needs a function that returns void.
        EXPECT_EQ(::utimensat(AT_FDCWD, chemin.c_str(), temps, 0), 0);
        return chemin;
    }
    fs::path projet_dossier() const { return dossier / "Trabendo"; }

    // Runs a coroutine on the runtime and returns its result. The runtime is made at the first
    // call and kept for the later ones, so tasks that outlive the awaited one can go on running.
    template <class T> T conduire_jusqu_au_bout(boost::asio::awaitable<T> tache) {
        if (!runtime) {
            runtime = std::make_unique<socle::Runtime>(essais_service::options_runtime());
        }
        auto fin = essais_service::demarrer(*runtime, std::move(tache));
        // With a hand-moved clock, time is pushed on in steps of one second until the result is
        // there, so waits between tries cost no real time. A test that wants this fills `manuelle`
        // before it starts the upload.
        if (manuelle) {
            EXPECT_GE(essais_service::conduire(
                          *manuelle, [&] { return essais_service::pret(fin); }, 1s),
                      0)
                << essai->journal();
        } else {
            EXPECT_TRUE(soutien::attendre_que([&] { return essais_service::pret(fin); }))
                << essai->journal();
        }
        return fin.get();
    }
    // Returns the count given by the upload, which takes in files found identical or unchanged and
    // not just those sent.
    std::uint64_t monter(std::vector<fs::path> fichiers) {
        return conduire_jusqu_au_bout(
            ouvrir::monter_fichier(std::move(fichiers), essai->appli, projet, projet_dossier()));
    }
    // The service's files of the project by name.
    std::map<std::string, nlohmann::json> fichiers_du_site() {
        // Keyed by name: two live files of one name in different folders would show as a single
        // entry, so the tests use distinct names.
        std::map<std::string, nlohmann::json> f;
        for (const auto& l : s().controle("GET", "lignes/files")) {
            // The table holds the projects of the other tests too, and deleted files stay in it
            // with a date, so both are filtered out.
            if (l["project_id"] == projet && l["deleted_at"].is_null()) {
                f[l["name"].get<std::string>()] = l;
            }
        }
        return f;
    }
    // Reads of the service's "files" table so far.
    std::size_t lectures_des_fichiers() {
        // Counts request lines in the service's log. The log also holds reads made by earlier
        // tests, so callers compare two counts and do not rely on one alone.
        const auto j = s().journal();
        std::size_t n = 0;
        for (auto i = j.find("GET /rest/v1/files "); i != std::string::npos;
             i = j.find("GET /rest/v1/files ", i + 1)) {
            ++n;
        }
        return n;
    }
    // Reads the register again at each call, so the result shows the state after the latest
    // upload; a path without a record gives nullopt.
    std::optional<registre::Fiche> fiche(const fs::path& chemin) {
        const auto r = registre::lire(essai->appli);
        const auto it = r->fichiers.find(chemin.string());
        return it == r->fichiers.end() ? std::nullopt : std::optional(it->second);
    }
    // Goes through the control route and not through the application, so the register here knows
    // nothing of the file. The reply carries its "fileId" and "version".
    nlohmann::json deposer_sur_le_site(const std::string& nom, const std::string& contenu) {
        return s().controle("POST", "fichiers",
                            {{"projet", projet}, {"nom", nom}, {"contenu", contenu}});
    }

    // Members are destroyed from the last to the first, so the order of declaration counts:
    // runtime, then application, then clock, and the folder at the end.
    DossierTemporaire dossier;
    std::string projet;
    // Empty means real time; once filled, conduire_jusqu_au_bout moves the clock itself.
    std::optional<socle::horloge::Manuelle> manuelle;
    std::unique_ptr<soutien::AppliEssai> essai;
    std::unique_ptr<socle::Runtime> runtime; // stops before the application goes
};

// Follows the same files through first upload, no change, change, and a record the service does
// not know, using the number of table reads to tell which way the upload took.
TEST_F(MonteesDuPoste, VersionsIdentiquesEtInchanges) {
    const auto kick = ecrire("Kick.wav", "kick-1");
    const auto pareil = ecrire("Basse.wav", "basse");
    const auto vide = ecrire("Vide.wav", "");
    const auto cache = ecrire(".cache", "x");
    const auto deja = deposer_sur_le_site("Basse.wav", "basse");

    // Two of four: Kick is sent and Basse is recognised, while the empty file and the dot file
    // count for nothing.
    EXPECT_EQ(monter({kick, pareil, vide, cache}), 2u);
    const auto site = fichiers_du_site();
    ASSERT_TRUE(site.contains("Kick.wav")) << essai->journal();
    EXPECT_FALSE(site.contains("Vide.wav"));
    EXPECT_FALSE(site.contains(".cache"));
    // The identical file is recorded with the service's file and version, nothing sent.
    const auto basse = fiche(pareil);
    ASSERT_TRUE(basse);
    EXPECT_EQ(basse->fichier, deja["fileId"]);
    EXPECT_EQ(basse->version, deja["version"].get<std::uint32_t>());
    // The origin is this computer even though the service had the file first, because the record
    // was made from the local file.
    EXPECT_EQ(basse->origine, "poste");
    const auto k = fiche(kick);
    ASSERT_TRUE(k);
    EXPECT_EQ(k->fichier, site.at("Kick.wav")["id"]);
    EXPECT_EQ(k->origine, "poste");
    EXPECT_TRUE(miroir::fait_du_chemin(essai->appli, kick));
    const auto journal = essai->journal();
    EXPECT_NE(journal.find("ouvrir : « Kick.wav » enregistré, monté en version 1"),
              std::string::npos)
        << journal;
    EXPECT_NE(journal.find("ouvrir : 1 fichier(s) déjà sur le site, identiques, rien n'est monté"),
              std::string::npos);
    const auto evenements = essai->coquille.evenements();
    // One state event for the whole call, although two files were counted.
    EXPECT_EQ(std::ranges::count_if(evenements,
                                    [](const auto& e) { return e.nom == "velk-bureau-etat"; }),
              1);

    // Nothing changed: no tree read, the non-empty files counted.
    const auto lectures = lectures_des_fichiers();
    EXPECT_EQ(monter({kick, pareil, vide}), 2u);
    // The count of reads has not moved, so the register alone settled that nothing had changed.
    EXPECT_EQ(lectures_des_fichiers(), lectures);

    // Both known by identifier: the restricted read (two reads of "files") and a new version.
    ecrire("Kick.wav", "kick-2", AUTREFOIS + 10);
    ecrire("Basse.wav", "basse-2", AUTREFOIS + 10);
    EXPECT_EQ(monter({kick, pareil}), 2u);
    // Two reads for both files together, not two for each.
    EXPECT_EQ(lectures_des_fichiers(), lectures + 2) << s().journal();
    EXPECT_EQ(fiche(kick)->version, 2u);
    // The new content went to the service file found by identity in the first pass, not to a
    // second "Basse.wav".
    EXPECT_EQ(fiche(pareil)->fichier, deja["fileId"]);

    // One identifier the service does not know: the counts differ and the whole tree is read.
    const auto caisse = ecrire("Caisse.wav", "caisse");
    // The size and time noted here, 1 and 1, match neither the six bytes of "caisse" nor its date,
    // so the file is taken as changed and has to be looked up by the unknown identifier.
    registre::noter_fichier(essai->appli, caisse, "00000000-0000-4000-8000-000000000000", projet, 1,
                            "", 1, 1, "poste");
    // Applied at once, so that the upload below finds the record in the register.
    registre::appliquer_en_attente(essai->appli);
    ecrire("Kick.wav", "kick-3", AUTREFOIS + 20);
    const auto avant = lectures_des_fichiers();
    EXPECT_EQ(monter({kick, caisse}), 2u) << essai->journal();
    // Four reads: two for the restricted read that comes back one file short, then two for the
    // whole tree.
    EXPECT_EQ(lectures_des_fichiers(), avant + 4);
}

// Checks that nested folders are made once for several files, and which names may go through the
// name filter.
TEST_F(MonteesDuPoste, NomsNonAsciiEtDossiersImbriques) {
    const auto clap = ecrire("Pistes/Prises/Clap.wav", "clap");
    const auto snare = ecrire("Pistes/Prises/Snare.wav", "snare");
    const auto avant = lectures_des_fichiers();
    EXPECT_EQ(monter({clap, snare}), 2u) << essai->journal();
    // Two ASCII names: one filtered read.
    EXPECT_EQ(lectures_des_fichiers(), avant + 2);
    std::size_t pistes = 0;
    std::size_t prises = 0;
    std::string id_prises;
    for (const auto& d : s().controle("GET", "lignes/file_folders")) {
        // Other projects of the shared service may have folders of the same names.
        if (d["project_id"] != projet) {
            continue;
        }
        // The comparison adds 1 or 0, so a folder created twice would give 2 and fail below.
        pistes += d["name"] == "Pistes";
        if (d["name"] == "Prises") {
            ++prises;
            id_prises = d["id"];
        }
    }
    EXPECT_EQ(pistes, 1u);
    EXPECT_EQ(prises, 1u);
    const auto site = fichiers_du_site();
    // Both files hang from the inner folder "Prises"; the parent "Pistes" is not named in their
    // rows.
    EXPECT_EQ(site.at("Clap.wav")["folder_id"], id_prises);
    EXPECT_EQ(site.at("Snare.wav")["folder_id"], id_prises);

    const auto ete = ecrire("Été.wav", "été");
    const auto encore = lectures_des_fichiers();
    // Not for the name filter: the whole tree, in one read.
    EXPECT_EQ(monter({ete}), 1u);
    // Two reads and not four: the filter is skipped from the start, not tried first and then given
    // up.
    EXPECT_EQ(lectures_des_fichiers(), encore + 2);

    // A backslash would be read as an escape by the name filter: the whole tree finds the file.
    deposer_sur_le_site("Avant\\Apres.wav", "pareil");
    // The name holds a single backslash, an ordinary character in a Linux file name, so this is
    // one file directly in the project folder.
    const auto oblique = ecrire("Avant\\Apres.wav", "pareil");
    const auto nombre = fichiers_du_site().size();
    EXPECT_EQ(monter({oblique}), 1u);
    // Counted as done, yet the number of files stays the same: the local file was matched with the
    // one on the service.
    EXPECT_EQ(fichiers_du_site().size(), nombre);
    EXPECT_NE(essai->journal().find("1 fichier(s) déjà sur le site, identiques"),
              std::string::npos);
}

// Checks that the lock is looked at again between two files of one call, and that a file sent
// after the loss goes up beside the project's own file and not over it.
TEST_F(MonteesDuPoste, VerrouPerduEnRouteDonneDesCopies) {
    const auto kick = ecrire("Kick.wav", "kick");
    const auto snare = ecrire("Snare.wav", "snare");
    // The lock goes to another computer once the first file is up.
    essai->coquille.ecouter("velk-bureau-etat", [this](const std::string&) {
        // Runs while the upload is under way: Kick comes first in the list, so its state event
        // sets the mark before Snare's turn.
        verrou::noter_repris_ailleurs(projet, true);
    });
    // The copy counts as done, hence two.
    EXPECT_EQ(monter({kick, snare}), 2u) << essai->journal();
    const auto site = fichiers_du_site();
    EXPECT_TRUE(site.contains("Kick.wav"));
    EXPECT_FALSE(site.contains("Snare.wav"));
    std::string copie;
    for (const auto& [nom, _] : site) {
        // The part after the computer's name varies, so the name is checked at both ends only.
        if (nom.starts_with("Snare (copie " + verrou::nom_du_poste() + " ") &&
            nom.ends_with(").wav")) {
            copie = nom;
        }
    }
    ASSERT_FALSE(copie.empty()) << essai->journal();
    EXPECT_TRUE(fiche(kick));
    // The copy is not tied to the local file. A record here would make the copy pass for the
    // project's own Snare.wav.
    EXPECT_FALSE(fiche(snare));
    EXPECT_FALSE(miroir::fait_du_chemin(essai->appli, snare));
    EXPECT_NE(essai->journal().find("ouvrir : « Snare.wav » monté en copie « " + copie +
                                    " » (projet ouvert ailleurs)"),
              std::string::npos);

    // Unchanged and still taken over: no second copy.
    EXPECT_EQ(monter({snare}), 1u);
    EXPECT_EQ(fichiers_du_site().size(), site.size());
}

// Checks how many tries a cut connection gets, and that giving up leaves no trace in the register.
TEST_F(MonteesDuPoste, EchecsPassagersReessayesDeuxFois) {
    // Filled before the upload starts, so that the pauses between tries pass on the hand-moved
    // clock.
    manuelle.emplace();
    const auto kick = ecrire("Kick.wav", "kick");
    // Cuts deposits before the first byte. The fault stays until it is deleted, so later tries
    // fail as well.
    s().controle("PUT", "pannes", {{"couper", {{"route", "/api/depot/"}, {"apres_octets", 0}}}});
    EXPECT_EQ(monter({kick}), 0u);
    const auto journal = essai->journal();
    std::size_t essais = 0;
    for (auto i = journal.find("ouvrir : « Kick.wav » essai raté ("); i != std::string::npos;
         i = journal.find("ouvrir : « Kick.wav » essai raté (", i + 1)) {
        ++essais;
    }
    // Two lines for failed tries, then the closing line checked below, which has other words and
    // is not counted here.
    EXPECT_EQ(essais, 2u) << journal;
    EXPECT_NE(journal.find("ouvrir : « Kick.wav » n'a pas pu monter (La connexion s'est "
                           "interrompue"),
              std::string::npos)
        << journal;
    // Without a record the file still counts as not uploaded.
    EXPECT_FALSE(fiche(kick));
}

// Takes one folder through following, removal and reopening, and reads the follower's starts and
// ends from the application's log.
TEST_F(MonteesDuPoste, UnProjetLibereEtRouvertEstSuiviDeNouveau) {
    const auto kick = ecrire("Kick.wav", "kick-1");
    // Version 1 goes up in real time, before the clock is taken over, so that the save at the end
    // can be recognised as version 2.
    EXPECT_EQ(monter({kick}), 1u);
    manuelle.emplace();
    // Both the start line and the end line of a follower begin with this text, which matters for
    // the counts below.
    const std::string suivi = "ouvrir : suivi de « " + projet_dossier().string() + " »";
    const auto lignes = [&](const std::string& texte) {
        const auto j = essai->journal();
        std::size_t n = 0;
        for (auto i = j.find(texte); i != std::string::npos; i = j.find(texte, i + 1)) {
            ++n;
        }
        return n;
    };
    // The follower looks once a real second; hand-moved time runs ahead meanwhile.
    const auto jusqu_a = [&](const std::function<bool()>& fini) {
        return soutien::attendre_que(
            [&] {
                // Each check moves the program's clock by 100 ms, while the limit of 60 s given
                // below is for the wait itself.
                manuelle->avancer(100ms);
                return fini();
            },
            60s);
    };
    ouvrir::lancer_fil_ouverture(essai->appli, projet, projet_dossier());
    ASSERT_TRUE(soutien::attendre_que([&] { return lignes(suivi) == 1; })) << essai->journal();

    // Freed: the folder leaves for the quarantine, its follower ends.
    fs::rename(projet_dossier(), dossier / "liberes");
    ASSERT_TRUE(jusqu_a([&] { return lignes(suivi + " fini, le dossier n'est plus là") == 1; }))
        << essai->journal();

    // Opened again: the files come back, a new follower starts, and a save goes up.
    fs::rename(dossier / "liberes", projet_dossier());
    ouvrir::lancer_fil_ouverture(essai->appli, projet, projet_dossier());
    // Three lines in all: first start, end, second start. A count of 2 would mean that no new
    // follower had begun.
    ASSERT_TRUE(soutien::attendre_que([&] { return lignes(suivi) == 3; })) << essai->journal();
    // Content and date both change, and no upload is called here: the new follower has to find the
    // save by itself.
    ecrire("Kick.wav", "kick-2", AUTREFOIS + 60);
    ASSERT_TRUE(jusqu_a([&] {
        const auto site = fichiers_du_site();
        const auto f = site.find("Kick.wav");
        // Version 2 shows that the save went to the file already on the service.
        return f != site.end() && f->second.value("current_version", 0) == 2;
    })) << essai->journal();
}

// An upload without a session must end by itself, leave nothing on the service or in the register,
// and give its files back.
TEST_F(MonteesDuPoste, SansSessionRienNEstFait) {
    // A second application on the same service. The fixture's own is signed in already, so it
    // would not do here.
    auto seul = appli_sur(s());
    const auto kick = ecrire("Kick.wav", "kick");
    manuelle.emplace();
    if (!runtime) {
        runtime = std::make_unique<socle::Runtime>(essais_service::options_runtime());
    }
    // Shared with the coroutine, which puts in it the files it could not send.
    auto restes = std::make_shared<ouvrir::Restes>();
    auto fin = essais_service::demarrer(
        *runtime, ouvrir::monter_fichier({kick}, seul->appli, projet, projet_dossier(), restes));
    ASSERT_GE(essais_service::conduire(
                  *manuelle, [&] { return essais_service::pret(fin); }, 5s),
              0);
    EXPECT_EQ(fin.get(), 0u);
    EXPECT_FALSE(fichiers_du_site().contains("Kick.wav"));
    EXPECT_TRUE(registre::lire(seul->appli)->fichiers.empty());
    // Handed back for a try once signed in again.
    EXPECT_EQ(restes->prendre(), std::vector<fs::path>{kick});
    // `seul` is local and goes at the end of this body, before TearDown, so the runtime that works
    // for it has to stop here.
    runtime.reset();
}

// A set saved while the service cannot be reached is handed back whole; tried again once the
// service answers, it goes up as one new version, the file left as it was.
TEST_F(MonteesDuPoste, UnEnregistrementHorsLigneMonteAuRetour) {
    manuelle.emplace();
    const auto set = ecrire("Trabendo.als", "set hors ligne");
    const auto kick = ecrire("Sons/Kick.wav", "kick");
    // The route "/" cuts the program's calls, yet the control route still answers: the fault is
    // lifted through it below.
    s().controle("PUT", "pannes", {{"couper", {{"route", "/"}, {"apres_octets", 0}}}});
    auto restes = std::make_shared<ouvrir::Restes>();
    // The set is in the first batch and the sound in the second; both have to come back through
    // the same `restes`.
    conduire_jusqu_au_bout(
        ouvrir::monter_changements(essai->appli, projet, projet_dossier(), {set}, {kick}, restes));
    // The second batch runs on a task of its own.
    std::vector<fs::path> gardes;
    EXPECT_GE(essais_service::conduire(
                  *manuelle,
                  [&] {
                      // The two batches give their files back at different moments, so what has
                      // come so far is gathered at each look until both are there.
                      for (auto& c : restes->prendre()) {
                          gardes.push_back(std::move(c));
                      }
                      return gardes.size() == 2;
                  },
                  1s),
              0)
        << essai->journal();
    // The order of return is not fixed. Sorted, "Sons/Kick.wav" comes before "Trabendo.als".
    std::sort(gardes.begin(), gardes.end());
    EXPECT_EQ(gardes, (std::vector<fs::path>{kick, set}));
    EXPECT_TRUE(fichiers_du_site().empty());

    s().controle("DELETE", "pannes");
    EXPECT_EQ(monter({set}), 1u) << essai->journal();
    const auto site = fichiers_du_site();
    ASSERT_TRUE(site.contains("Trabendo.als"));
    // Version 1, so the failed tries left no version behind them.
    EXPECT_EQ(site.at("Trabendo.als")["current_version"], 1);
    EXPECT_TRUE(fiche(set));
    EXPECT_EQ(DossierTemporaire::lire(set), "set hors ligne");
}

// Tidying a set's name touches the disk, the service, the register and the mirror journal. The
// cases below take in turn a full rename, a refusal by the service, a set it does not know, a name
// already taken, and Live running.
TEST_F(MonteesDuPoste, SetsRenommesSurLeDisqueEtLeSite) {
    // Known to the service under its variant name, and changed here.
    const auto refrain = ecrire("Refrain 9h30.als", "set-2");
    const auto depose = deposer_sur_le_site("Refrain 9h30.als", "set");
    const std::string id = depose["fileId"];
    // Recorded with the three bytes of "set", while the disk holds the five of "set-2": the file
    // counts as changed and goes up.
    registre::noter_fichier(essai->appli, refrain, id, projet, 1, "", 3, AUTREFOIS, "site");
    registre::appliquer_en_attente(essai->appli);
    EXPECT_EQ(monter({refrain}), 1u) << essai->journal();
    const auto propre = projet_dossier() / "Refrain.als";
    EXPECT_TRUE(fs::exists(propre));
    EXPECT_FALSE(fs::exists(refrain));
    ASSERT_TRUE(fichiers_du_site().contains("Refrain.als")) << essai->journal();
    // Same identifier under the new name: the service file was renamed, not replaced by another.
    EXPECT_EQ(fichiers_du_site().at("Refrain.als")["id"], id);
    ASSERT_TRUE(fiche(propre));
    EXPECT_EQ(fiche(propre)->fichier, id);
    // The new content follows the file through the rename, as version 2.
    EXPECT_EQ(fiche(propre)->version, 2u);
    // The record has moved to the new path; one left under the old path would point to a file that
    // is gone.
    EXPECT_FALSE(fiche(refrain));
    EXPECT_NE(essai->journal().find("ouvrir : session « Refrain 9h30.als » renommée « "
                                    "Refrain.als »"),
              std::string::npos);

    // Back to the old name within a minute: the service refuses the round trip.
    auto contexte = conduire_jusqu_au_bout(miroir::contexte_rest(essai->appli));
    ASSERT_TRUE(contexte);
    // The wanted path comes first and the present one last. The result is the path the file has
    // afterwards, so getting `propre` back means that nothing was renamed.
    EXPECT_EQ(
        conduire_jusqu_au_bout(ouvrir::renommer_distant(refrain, essai->appli, *contexte, propre)),
        propre);
    EXPECT_TRUE(fs::exists(propre));
    EXPECT_NE(essai->journal().find("ouvrir : « Refrain.als » gardé, le site refuse "
                                    "l'aller-retour de nom"),
              std::string::npos);

    // Unknown to the service: the disk only, the mirror journal re-keyed.
    const auto pont = ecrire("Pont (2).als", "pont");
    // Noted in the mirror journal but not in the register, so there is no service file to rename.
    miroir::noter_fait(essai->appli, pont, 1, 1, "");
    const auto pont_propre = projet_dossier() / "Pont.als";
    EXPECT_EQ(conduire_jusqu_au_bout(
                  ouvrir::renommer_distant(pont_propre, essai->appli, *contexte, pont)),
              pont_propre);
    EXPECT_TRUE(fs::exists(pont_propre));
    const auto faits = miroir::lire_faits(essai->appli);
    EXPECT_TRUE(std::ranges::any_of(
        *faits, [&](const miroir::Fait& f) { return f.chemin == pont_propre.string(); }));

    // A file that appeared at the new path meanwhile is kept.
    const auto couplet = ecrire("Couplet (2).als", "a");
    const auto pris = ecrire("Couplet.als", "b");
    EXPECT_EQ(
        conduire_jusqu_au_bout(ouvrir::renommer_distant(pris, essai->appli, *contexte, couplet)),
        couplet);
    // The content is compared and not just the presence, since an overwritten file would still
    // exist.
    EXPECT_EQ(DossierTemporaire::lire(pris), "b");
    EXPECT_NE(essai->journal().find("ouvrir : « " + couplet.string() + " » non renommé ("),
              std::string::npos);

    // Live runs with a document it cannot tell: the set keeps its name.
    plateforme::Remplacements sonde;
    // The list of processes is replaced just for this last case, so the renames above are not held
    // back by it.
    sonde.noms_de_processus = [] { return std::vector<std::string>{"Live"}; };
    plateforme::PoseRemplacements pose(std::move(sonde));
    const auto ouvert = ecrire("Final 2024-05-01.als", "f");
    // The set still goes up; only the change of name is put off.
    EXPECT_EQ(monter({ouvert}), 1u);
    EXPECT_TRUE(fs::exists(ouvert));
}

// Checks how a library folder is split into a first batch of sets and a second with the rest, then
// that both batches arrive.
TEST_F(MonteesDuPoste, DossierDeBibliothequeEnDeuxLots) {
    ecrire("Trabendo.als", "set");
    ecrire("Sous/Ancien.als", "vieux set");
    ecrire("Sous/Son.wav", "son");
    ecrire("backup/Trabendo [2024].als", "sauvegarde");
    ecrire("Backups/Autre.als", "autre");
    const auto [premiers, seconds] =
        ouvrir::hors_backup(bibliotheque::fichiers_du_dossier(projet_dossier()), projet_dossier());
    // Compares names without order, since the order within a batch is not what is tested.
    const auto noms = [](const std::vector<fs::path>& l) {
        std::set<std::string> n;
        for (const auto& p : l) {
            n.insert(p.filename().string());
        }
        return n;
    };
    // "Backups" is not taken for the folder "backup", so Autre.als is among the first, while the
    // set under "backup" waits with the sounds.
    EXPECT_EQ(noms(premiers), (std::set<std::string>{"Trabendo.als", "Ancien.als", "Autre.als"}));
    EXPECT_EQ(noms(seconds), (std::set<std::string>{"Son.wav", "Trabendo [2024].als"}));

    conduire_jusqu_au_bout(bibliotheque::monter_dossier(projet_dossier(), essai->appli, projet));
    const auto site = fichiers_du_site();
    // Even the file under "backup" goes up: the split decides when a file is sent, not whether.
    for (const auto* nom :
         {"Trabendo.als", "Ancien.als", "Son.wav", "Trabendo [2024].als", "Autre.als"}) {
        EXPECT_TRUE(site.contains(nom)) << nom << essai->journal();
    }
}

// When the tree cannot be read, a file whose identifier is in the register can still go up, but a
// new one cannot be checked against what the site has.
TEST_F(MonteesDuPoste, ArbreIllisibleSeulsLesConnusMontent) {
    const auto kick = ecrire("Kick.wav", "kick");
    EXPECT_EQ(monter({kick}), 1u);
    ecrire("Kick.wav", "kick-2", AUTREFOIS + 5);
    const auto neuf = ecrire("Neuf.wav", "neuf");
    // Marks the network as lost for the application alone. The service goes on answering, which is
    // why Kick can still be sent.
    reseau::perdu(essai->appli);
    EXPECT_EQ(monter({kick, neuf}), 1u);
    const auto journal = essai->journal();
    EXPECT_NE(journal.find("ouvrir : fichiers du site illisibles (Pas de réseau. L'envoi au "
                           "retour.), seuls les fichiers déjà connus montent"),
              std::string::npos)
        << journal;
    EXPECT_EQ(fiche(kick)->version, 2u);
    EXPECT_FALSE(fichiers_du_site().contains("Neuf.wav"));
}

// Checks that a file touched during its own upload is sent again, but not without end.
TEST_F(MonteesDuPoste, ModifieEnRouteRepartEtAuTroisiemeEnvoiEstLaisse) {
    const auto kick = ecrire("Kick.wav", "kick");
    // Each time the deposit shows in the upload list, the file gets a new time.
    std::time_t quand = AUTREFOIS;
    essai->coquille.ecouter("velk-bureau-envois", [&](const std::string&) {
        // A new date at each call, one second later than the last, so no send ends with the date
        // it began with.
        ++quand;
        const timespec temps[2] = {{quand, 0}, {quand, 0}};
        (void)::utimensat(AT_FDCWD, kick.c_str(), temps, 0);
    });
    EXPECT_EQ(monter({kick}), 0u);
    const auto journal = essai->journal();
    std::size_t repartis = 0;
    for (auto i = journal.find("ouvrir : « Kick.wav » a changé pendant l'envoi, il repart entier");
         i != std::string::npos;
         i = journal.find("ouvrir : « Kick.wav » a changé pendant l'envoi, il repart entier",
                          i + 1)) {
        ++repartis;
    }
    // Sends one and two each end with this line; the third ends with the other message, so three
    // sends give a count of 2.
    EXPECT_EQ(repartis, 2u) << journal;
    EXPECT_NE(journal.find("ouvrir : « Kick.wav » diffère encore du site après trois envois, il "
                           "repartira au prochain changement"),
              std::string::npos);
    // No record is written, so the file still differs from what the register knows and can go up
    // at its next change.
    EXPECT_FALSE(fiche(kick));
}

// Checks which of the two batches is finished when the call returns.
TEST_F(MonteesDuPoste, LesDeuxLotsDesChangements) {
    const auto set = ecrire("Trabendo.als", "set");
    const auto son = ecrire("Sons/Son.wav", "son");
    conduire_jusqu_au_bout(
        ouvrir::monter_changements(essai->appli, projet, projet_dossier(), {set}, {son}));
    // The first batch is awaited by the call, so the set can be checked at once, without polling.
    EXPECT_TRUE(fichiers_du_site().contains("Trabendo.als"));
    // The second batch goes on its own task.
    EXPECT_TRUE(soutien::attendre_que([&] { return fiche(son).has_value(); })) << essai->journal();
}

} // namespace
} // namespace velk::essais
