// A studio pass on the stand-in service: Alice's new project made in the studio's activity,
// filed in her folder there and linked to her contact; Bob's made in his own activity and filed
// in his studio folder; their files uploaded, their sub-folders made; then a pass with nothing
// new, which asks the service nothing about them. Each project folder is created once, whatever
// the spelling of the root or of its name, and a folder the program makes itself never is.

#include <gtest/gtest.h>

#include "envois/creations.hpp"
#include "envois/etat_montee.hpp"
#include "etat/registre.hpp"
#include "interface/acces.hpp"
#include "outils_service.hpp"
#include "programme_local.hpp"
#include "service/outils_service.hpp"
#include "socle/jalons.hpp"
#include "socle/runtime.hpp"
#include "soutien/dossier_temporaire.hpp"
#include "soutien/textes_essai.hpp"
#include "studio/passage.hpp"

namespace velk::essais {
namespace {

class StudioServiceLocal : public SuiteServiceLocal<StudioServiceLocal> {
protected:
    static void SetUpTestSuite() { demarrer_service({"--controle"}); }
    void SetUp() override {
        static int numero = 0;
        const std::string courriel = fmt::format("studio-passage{}@velk.test", ++numero);
        const auto compte = nouveau_compte(s(), courriel);
        const json membres = {{{"utilisateur", compte.id}}};
        studio =
            s().controle("POST", "activites", {{"nom", "Orvan Dell"}, {"membres", membres}})["id"];
        activite_bob =
            s().controle("POST", "activites", {{"nom", "Bob"}, {"membres", membres}})["id"];
        dossier_alice = ligne("project_folders", {{"org_id", studio}, {"name", "Alice"}});
        dossier_bob = ligne("project_folders", {{"org_id", studio}, {"name", "Bob"}});
        contact_alice = ligne(
            "contacts", {{"org_id", studio}, {"dossier_id", dossier_alice}, {"name", "Alice"}});
        ligne("contacts", {{"org_id", studio},
                           {"dossier_id", dossier_bob},
                           {"name", "Bob"},
                           {"activite_id", activite_bob}});

        soutien::OptionsAppliEssai options;
        options.reglages.adresse_site = s().site();
        options.reglages.domaine_base = fmt::format("localhost:{}", s().port());
        options.reglages.studio_org = studio;
        essai = std::make_unique<soutien::AppliEssai>(std::move(options));
        plateforme::ReglagesFenetre fenetre;
        fenetre.etiquette = std::string(acces::FENETRE_PRINCIPALE);
        fenetre.prendre_focus = false;
        ASSERT_TRUE(essai->coquille.creer_fenetre(fenetre));
        ASSERT_NO_FATAL_FAILURE(connecter(s(), *essai, courriel));
        runtime = std::make_unique<socle::Runtime>(essais_service::options_runtime());
        std::lock_guard v(etat_montee::LIGNES().verrou);
        etat_montee::LIGNES().lignes.clear();
    }
    void TearDown() override {
        socle::JALONS().poser({});
        runtime.reset();
        std::lock_guard v(etat_montee::LIGNES().verrou);
        etat_montee::LIGNES().lignes.clear();
    }

    std::string ligne(const std::string& table, json valeurs) {
        return s().controle(
            "POST", "lignes",
            {{"table", table}, {"lignes", json::array({std::move(valeurs)})}})[0]["id"];
    }
    std::vector<json> lignes(const std::string& table, const std::string& cle,
                             const std::string& valeur) {
        std::vector<json> r;
        for (const auto& l : s().controle("GET", "lignes/" + table)) {
            if (l[cle] == valeur) {
                r.push_back(l);
            }
        }
        return r;
    }
    Resultat<void> passer() {
        auto fin = essais_service::demarrer(*runtime, studio::passage(essai->appli));
        EXPECT_EQ(fin.wait_for(std::chrono::seconds(120)), std::future_status::ready);
        return fin.get();
    }

    // This test's projects of that title: in the studio's activity or in Bob's.
    std::vector<json> projets(const std::string& titre) {
        std::vector<json> r;
        for (const auto& p : lignes("projects", "title", titre)) {
            if (p["org_id"] == studio || p["org_id"] == activite_bob) {
                r.push_back(p);
            }
        }
        return r;
    }
    std::size_t fois(std::string_view texte) const {
        return soutien::occurrences(essai->journal(), texte);
    }
    void etat_studio(const std::string& racine) {
        essai->dossier.ecrire("studio-artists.json",
                              json{{"racine", racine}, {"actif", true}}.dump());
    }

    soutien::DossierTemporaire local;
    std::string studio, activite_bob, dossier_alice, dossier_bob, contact_alice;
    std::unique_ptr<soutien::AppliEssai> essai;
    std::unique_ptr<socle::Runtime> runtime; // stops before the application goes
};

TEST_F(StudioServiceLocal, LesProjetsDesArtistesArriventChezLeStudio) {
    local.ecrire("Alice/Song/Song.als", "set");
    local.ecrire("Alice/Song/Audio/kick.wav", "kick");
    local.ecrire("Bob/Demo/Demo.als", "demo");
    essai->dossier.ecrire("studio-artists.json",
                          json{{"racine", local.chemin().string()}, {"actif", true}}.dump());

    const auto issue = passer();
    ASSERT_TRUE(issue) << issue.error() << "\n" << essai->journal();
    const auto journal = essai->journal();

    const auto song = lignes("projects", "title", "Song");
    ASSERT_EQ(song.size(), 1u) << journal;
    EXPECT_EQ(song[0]["org_id"], studio);
    EXPECT_EQ(song[0]["folder_id"], dossier_alice);
    const auto liens = lignes("project_contacts", "project_id", song[0]["id"]);
    ASSERT_EQ(liens.size(), 1u);
    EXPECT_EQ(liens[0]["contact_id"], contact_alice);
    EXPECT_EQ(liens[0]["role"], "client");
    const auto audio = lignes("file_folders", "project_id", song[0]["id"]);
    ASSERT_EQ(audio.size(), 1u);
    EXPECT_EQ(audio[0]["name"], "Audio");
    std::map<std::string, json> fichiers;
    for (const auto& f : lignes("files", "project_id", song[0]["id"])) {
        fichiers[f["name"]] = f["folder_id"];
    }
    EXPECT_EQ(fichiers,
              (std::map<std::string, json>{{"Song.als", nullptr}, {"kick.wav", audio[0]["id"]}}));

    // Bob's in his own activity, filed in his studio folder.
    const auto demo = lignes("projects", "title", "Demo");
    ASSERT_EQ(demo.size(), 1u);
    EXPECT_EQ(demo[0]["org_id"], activite_bob);
    EXPECT_EQ(demo[0]["folder_id"], dossier_bob);
    EXPECT_EQ(lignes("files", "project_id", demo[0]["id"]).size(), 1u);
    EXPECT_NE(journal.find("studio : projet « Demo » créé dans l'activité de l'artiste, partagé "
                           "avec Orvan Dell, dans « Bob »"),
              std::string::npos)
        << journal;
    EXPECT_NE(journal.find("studio : passage complet fini : 0.0 Go, 2 projets créés, 0 erreurs"),
              std::string::npos);
    {
        std::lock_guard v(etat_montee::LIGNES().verrou);
        ASSERT_EQ(etat_montee::LIGNES().lignes.size(), 2u);
        EXPECT_EQ(etat_montee::LIGNES().lignes[0].org, studio);
        EXPECT_EQ(etat_montee::LIGNES().lignes[0].etat, "fini");
        EXPECT_EQ(etat_montee::LIGNES().lignes[1].org, activite_bob);
    }

    // Nothing new: nothing more on the service, both artists counted.
    ASSERT_TRUE(passer());
    EXPECT_NE(essai->journal().find("2 projets créés, 0 erreurs, 2 artistes sans rien de neuf"),
              std::string::npos)
        << essai->journal();
    EXPECT_EQ(lignes("files", "project_id", song[0]["id"]).size(), 2u);
    // Nothing on the disk moved.
    EXPECT_TRUE(fs::exists(local / "Alice/Song/Audio/kick.wav"));
}

// A root given as a relative path with "//" and "..", and an artist folder whose name is not
// UTF-8: three passes make one project each, and a changed file goes up as a new version.
TEST_F(StudioServiceLocal, UneRacineRelativeEtUnNomNonUtf8NeFontQuUnProjetChacun) {
    const std::string brut = "Caf\xe9";       // written on an old system, not UTF-8
    const std::string lu = "Caf\xEF\xBF\xBD"; // the name the service is told
    const auto dossier = ligne("project_folders", {{"org_id", studio}, {"name", lu}});
    ligne("contacts", {{"org_id", studio}, {"dossier_id", dossier}, {"name", lu}});
    local.ecrire("studio/Alice/Song/Song.als", "set");
    local.ecrire("studio/" + brut + "/Nuit/Nuit.als", "nuit");
    fs::create_directories(local / "x");
    const fs::path relative = fs::relative(local.chemin(), fs::current_path());
    ASSERT_FALSE(relative.empty());
    etat_studio(relative.string() + "//x/../studio");

    for (int passe = 0; passe < 3; ++passe) {
        if (passe == 1) {
            local.ecrire("studio/Alice/Song/Song.als", "set, joué autrement");
        }
        const auto issue = passer();
        ASSERT_TRUE(issue) << issue.error() << "\n" << essai->journal();
    }
    const auto song = projets("Song");
    ASSERT_EQ(song.size(), 1u) << essai->journal();
    const auto nuit = projets("Nuit");
    ASSERT_EQ(nuit.size(), 1u) << essai->journal();
    EXPECT_EQ(nuit[0]["folder_id"], dossier);
    const auto fichiers = lignes("files", "project_id", song[0]["id"]);
    ASSERT_EQ(fichiers.size(), 1u);
    EXPECT_EQ(fichiers[0]["current_version"], 2);
    EXPECT_EQ(fois("studio : projet « Song » créé"), 1u);
    EXPECT_EQ(fois("studio : projet « Nuit » créé"), 1u);
    EXPECT_EQ(fois("création refusée"), 0u);
    // The links name the folders walked, whatever the folder the program was started in.
    for (const auto& [cle, projet] : registre::lire(essai->appli)->projets) {
        EXPECT_TRUE(fs::path(cle).is_absolute()) << cle;
    }
}

// A session kept under a folder the program makes itself: refused once with its line, and
// nothing is created on the service for it.
TEST_F(StudioServiceLocal, UnDossierDExportsNEstJamaisUnProjet) {
    local.ecrire("Alice/_Exports Mix/Mix.als", "mix");
    etat_studio(local.chemin().string());
    ASSERT_TRUE(passer()) << essai->journal();
    ASSERT_TRUE(passer()) << essai->journal();
    EXPECT_EQ(fois(fmt::format("studio : « {} » refusé comme dossier de projet (exports, rendu "
                               "ou corbeille de VELK), rien n'est créé",
                               (local / "Alice/_Exports Mix").string())),
              1u)
        << essai->journal();
    EXPECT_TRUE(lignes("projects", "org_id", studio).empty());
    EXPECT_EQ(fois("projet « "), 0u);
    // Counted once in the run, as it is said.
    EXPECT_EQ(fois("passage complet fini : 0.0 Go, 0 projets créés, 1 erreurs"), 2u)
        << essai->journal();
}

// A pass cut between the service's answer and the registry's link: the next pass finds the
// project it made, links it and sends its files, never making a second one.
TEST_F(StudioServiceLocal, UnePasseCoupeeApresLaCreationNeCreePasDeuxFois) {
    struct Coupure {};
    local.ecrire("Alice/Song/Song.als", "set");
    etat_studio(local.chemin().string());
    socle::JALONS().poser([](std::string_view point) {
        if (point == "creations:projet_cree") {
            throw Coupure{};
        }
    });
    EXPECT_THROW((void)passer(), Coupure);
    socle::JALONS().poser({});
    EXPECT_TRUE(registre::lire(essai->appli)->projets.empty());

    ASSERT_TRUE(passer()) << essai->journal();
    const auto song = projets("Song");
    ASSERT_EQ(song.size(), 1u) << essai->journal();
    EXPECT_EQ(song[0]["folder_id"], dossier_alice);
    EXPECT_EQ(registre::lire(essai->appli)->projets.at(registre::cle_de(local / "Alice/Song")),
              song[0]["id"]);
    EXPECT_EQ(lignes("files", "project_id", song[0]["id"]).size(), 1u);
    EXPECT_EQ(fois("création refusée"), 0u) << essai->journal();
    // Linked for good: the record of the creation is gone.
    EXPECT_FALSE(
        creations::lire(essai->appli, "studio\n" + registre::cle_de(local / "Alice/Song")));
}

// The operator removes the state file while a pass runs: it stays removed, the journal says
// once that studio mode stops, and the pass ends there.
TEST_F(StudioServiceLocal, UnFichierDEtatRetirePendantLaPasseLArrete) {
    local.ecrire("Alice/Song/Song.als", "set");
    local.ecrire("Bob/Demo/Demo.als", "demo");
    etat_studio(local.chemin().string());
    const fs::path etat = essai->dossier / "studio-artists.json";
    socle::JALONS().poser([etat](std::string_view point) {
        if (point == "creations:projet_cree") {
            fs::remove(etat);
        }
    });
    ASSERT_TRUE(passer()) << essai->journal();
    EXPECT_FALSE(fs::exists(etat));
    EXPECT_EQ(fois("studio : « studio-artists.json » retiré pendant le passage, le mode studio "
                   "s'arrête"),
              1u)
        << essai->journal();
    EXPECT_TRUE(projets("Demo").empty()) << "Bob comes after the stop";
    EXPECT_EQ(fois("passage complet fini"), 0u);
}

} // namespace
} // namespace velk::essais
