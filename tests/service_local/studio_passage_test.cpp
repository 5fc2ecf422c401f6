// A studio pass on the stand-in service: Alice's new project made in the studio's activity,
// filed in her folder there and linked to her contact; Bob's made in his own activity and filed
// in his studio folder; their files uploaded, their sub-folders made; then a pass with nothing
// new, which asks the service nothing about them.

#include <gtest/gtest.h>

#include "envois/etat_montee.hpp"
#include "interface/acces.hpp"
#include "outils_service.hpp"
#include "programme_local.hpp"
#include "service/outils_service.hpp"
#include "socle/runtime.hpp"
#include "soutien/dossier_temporaire.hpp"
#include "studio/passage.hpp"

namespace velk::essais {
namespace {

class StudioServiceLocal : public SuiteServiceLocal<StudioServiceLocal> {
protected:
    static void SetUpTestSuite() { demarrer_service({"--controle"}); }
    void SetUp() override {
        const std::string courriel = "studio-passage@velk.test";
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

} // namespace
} // namespace velk::essais
