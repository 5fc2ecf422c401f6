// The panel's activities: the list, and choosing, forgetting and showing a followed folder.

#include <gtest/gtest.h>

#include "activites/activite.hpp"
#include "live/live.hpp"
#include "panneau_essai.hpp"
#include "service/config.hpp"
#include "service/reseau.hpp"
#include "soutien/dossier_temporaire.hpp"
#include "soutien/serveur_essai.hpp"

namespace velk {
namespace {

using namespace essais_commandes;
namespace fs = std::filesystem;

const std::string SANS_DOSSIER = "Cette activité n'a pas de dossier suivi sur ce poste.";

// The panel with the hosted database on a fake server, and a tree of sound folders.
struct Activites : ::testing::Test {
    // The certificate names abc.localhost, which matches the "abc" of the stored key pair and the
    // localhost base domain given in SetUp. If one of the three changes, the others must follow.
    soutien::ServeurEssai base{soutien::AutoriteEssai::principale().emettre({"abc.localhost"}, {})};
    std::unique_ptr<Panneau> p;
    soutien::DossierTemporaire sons;

    // The fake server's port exists only once base is built, so the domain is filled in here,
    // before the options are moved into the panel. The key pair goes in afterwards because it
    // lives in the running application's state.
    void SetUp() override {
        auto o = essais_service::options_site();
        o.reglages.domaine_base = fmt::format("localhost:{}", base.port());
        p = std::make_unique<Panneau>(std::move(o));
        p->appli.etat<config::Cle>().paire = config::CleGardee{"abc", "cle"};
        fs::create_directories(sons / "Label");
        fs::create_directories(sons / "Nuits");
    }
    // Members are destroyed in reverse order of declaration, so sons would vanish before p.
    // Resetting p here ends the panel while its folders and its server still exist.
    void TearDown() override { p.reset(); }

    // Returns the raw text of the file, so a before and after comparison catches a rewrite that
    // changes even its formatting.
    std::string suivis() { return soutien::DossierTemporaire::lire(p->dossier / "activites.json"); }
    std::size_t annonces() { return p->evenements(activite::EVENEMENT_ACTIVITES).size(); }
    // Answers are JSON text, so an expected path needs the same quotes and escapes. Dumping it as
    // a JSON string gives both.
    std::string json_texte(const fs::path& chemin) {
        return nlohmann::json(chemin.string()).dump();
    }
};

TEST_F(Activites, LaListeEstRepondueAuxDeuxFenetres) {
    p->connecter(3'000);
    p->dossier.ecrire("activites.json", R"({"o2": "/sons/Nuits"})");
    // The service returns o2 first while the expected text starts with o1, so the command does not
    // simply keep the service's order. Only o2 has an entry in the file, hence the null folder of
    // o1.
    base.repondre("GET", "/rest/v1/organization_members", 200, R"([
        {"role": "membre", "organizations": {"id": "o2", "name": "Nuits", "kind": "group"}},
        {"role": "proprietaire", "organizations": {"id": "o1", "name": "Ana", "kind": "solo"}}])");
    const auto attendu = ok(R"([{"org":"o1","nom":"Ana","genre":"solo","genre_lisible":"artiste",)"
                            R"("role":"proprietaire","dossier":null},)"
                            R"({"org":"o2","nom":"Nuits","genre":"group","genre_lisible":"groupe",)"
                            R"("role":"membre","dossier":"/sons/Nuits"}])");
    EXPECT_EQ(p->panneau("activites"), attendu);
    EXPECT_EQ(p->site("activites"), attendu);

    base.repondre("GET", "/rest/v1/organization_members", 200, "[]");
    EXPECT_EQ(p->panneau("activites"), ok("[]"));
    // The fake server still holds its empty reply, so this refusal comes from the network state
    // and not from the list. An empty list alone is a success, "[]".
    reseau::perdu(p->appli);
    EXPECT_EQ(p->site("activites"), refus("Pas de réseau. Tes activités s'afficheront au retour."));
}

// The file follows o1 beforehand, so each of the three commands would have something to act on if
// the guard let it through. The checks after the loop then show that no dialog opened, no folder
// was shown, the file kept its text and no event left.
TEST_F(Activites, LaFenetreDuSiteEstRefuseeAvantToutSelecteur) {
    p->dossier.ecrire("activites.json", "{\"o1\": \"" + (sons / "Label").string() + "\"}");
    const auto avant = suivis();
    for (const char* commande : {"activite_choisir", "activite_oublier", "activite_finder"}) {
        EXPECT_EQ(p->site(commande, R"({"org":"o1"})"), refus(REFUS_SITE)) << commande;
        // The argument is read first: its error answers the site's window too.
        EXPECT_EQ(p->site(commande, R"({"org":1})").error().find("invalid args `org` for command"),
                  0U)
            << commande;
    }
    EXPECT_TRUE(p->coquille.dialogues().empty());
    EXPECT_TRUE(p->coquille.elements_montres().empty());
    EXPECT_EQ(suivis(), avant);
    EXPECT_EQ(annonces(), 0U);
}

TEST_F(Activites, ChoisirRepondLeDossierNullOuLeRefus) {
    EXPECT_EQ(p->panneau("activite_choisir"),
              refus("invalid args `org` for command `activite_choisir`: command activite_choisir "
                    "missing required key org"));

    // An empty reply stands for a picker closed without a choice. That is a success with null: the
    // file is not even created and no event is sent.
    p->coquille.repondre_dossier(std::nullopt);
    EXPECT_EQ(p->panneau("activite_choisir", R"({"org":"o1"})"), ok("null"));
    EXPECT_FALSE(fs::exists(p->dossier / "activites.json"));
    EXPECT_EQ(annonces(), 0U);

    p->coquille.repondre_dossier(plateforme::CheminChoisi(sons / "Label"));
    EXPECT_EQ(p->panneau("activite_choisir", R"({"org":"o1"})"), ok(json_texte(sons / "Label")));
    EXPECT_EQ(activite::dossier_suivi(p->appli, "o1"), sons / "Label");
    EXPECT_EQ(annonces(), 1U);

    // Both refusals come after the picker has answered, so the earlier choice of o1 must survive
    // them. The second case offers o2 the very folder that o1 already follows.
    const auto avant = suivis();
    for (const auto& [choix, phrase] : std::vector<std::pair<fs::path, std::string>>{
             {"/", "Choisis le dossier des sons, pas le disque entier ni ton dossier personnel."},
             {sons / "Label", "Ce dossier est déjà suivi par une autre activité. Un dossier "
                              "n'appartient qu'à une seule activité."},
         }) {
        p->coquille.repondre_dossier(plateforme::CheminChoisi(choix));
        EXPECT_EQ(p->panneau("activite_choisir", R"({"org":"o2"})"), refus(phrase)) << choix;
    }
    EXPECT_EQ(suivis(), avant);
    EXPECT_EQ(annonces(), 1U);
    // Four dialogs for five calls: the closed picker, the accepted folder and the two refused
    // ones. The call without org failed while its arguments were read, before a picker could open.
    EXPECT_EQ(p->coquille.dialogues().size(), 4U);
}

// Forgetting an activity that follows nothing is also answered null, but sends no event.
// Forgetting o1 leaves an empty object in the file, sends one event and keeps the folder itself on
// disk.
TEST_F(Activites, OublierRepondNullEtNeToucheQuAuSuivi) {
    p->dossier.ecrire("activites.json", "{\"o1\": \"" + (sons / "Label").string() + "\"}");
    EXPECT_EQ(p->panneau("activite_oublier", R"({"org":"o2"})"), ok("null"));
    EXPECT_EQ(annonces(), 0U);
    EXPECT_EQ(p->panneau("activite_oublier", R"({"org":"o1"})"), ok("null"));
    EXPECT_EQ(suivis(), "{}");
    EXPECT_EQ(annonces(), 1U);
    EXPECT_TRUE(fs::is_directory(sons / "Label"));
}

TEST_F(Activites, MontrerLeDossierSuivi) {
    EXPECT_EQ(p->panneau("activite_finder", R"({"org":"o1"})"), refus(SANS_DOSSIER));
    // Having no followed folder is an ordinary refusal and leaves no trace in the log, unlike the
    // file manager failure at the end of this test.
    EXPECT_EQ(p->lignes("Finder"), 0U);

    p->dossier.ecrire("activites.json",
                      "{\"o1\": \"" + (sons / "Label").string() + "\", \"o2\": \"relatif/Nuits\"}");
    EXPECT_EQ(p->panneau("activite_finder", R"({"org":"o1"})"), ok("null"));
    // Not tested for existence first: the file manager says.
    EXPECT_EQ(p->panneau("activite_finder", R"({"org":"o2"})"), ok("null"));
    // The relative entry of o2 is resolved against the current directory before it is shown, and
    // it gets through although nothing was created there.
    EXPECT_EQ(p->coquille.elements_montres(),
              (std::vector<fs::path>{sons / "Label", fs::current_path() / "relatif/Nuits"}));

    p->coquille.echouer("montrer_element", "aucun gestionnaire de fichiers");
    EXPECT_EQ(p->panneau("activite_finder", R"({"org":"o1"})"),
              refus("Le gestionnaire de fichiers n'a pas pu l'ouvrir."));
    // The panel gets a general sentence, and the cause given by the shell goes to the log only.
    EXPECT_EQ(p->lignes("Finder : aucun gestionnaire de fichiers"), 1U);
}

TEST_F(Activites, OuvrirLeDossierDuProjetLePrepareDAbord) {
    p->connecter(3'000);
    const std::string org = "0a000000-0000-4000-8000-000000000001";
    const std::string projet = "11111111-2222-4333-8444-555555555555";
    p->dossier.ecrire("activites.json", nlohmann::json{{org, (sons / "Label").string()}}.dump());
    // The array is spelled out because nlohmann reads nested braces by their shape: a list made
    // only of pairs led by a string becomes an object. The project's own braces rely on that rule,
    // as does the nested organization.
    base.repondre("GET", "/rest/v1/projects", 200,
                  nlohmann::json::array({{{"id", projet},
                                          {"title", "Chanson"},
                                          {"org_id", org},
                                          {"created_at", "2024-02"},
                                          {"organizations", {{"name", "Label"}}}}})
                      .dump());
    base.repondre("GET", "/rest/v1/file_folders", 200,
                  R"([{"id":"s","project_id":")" + projet + R"(","name":"Samples"}])");
    base.repondre("GET", "/rest/v1/bookings", 200, "[]");
    base.repondre("GET", "/rest/v1/booking_projects", 200, "[]");
    const std::string argument = R"({"projet":")" + projet + R"("})";
    EXPECT_EQ(p->panneau("dossier_ouvrir", argument), ok("null"));
    // This stops the test if nothing was shown, since front() on an empty vector is undefined.
    ASSERT_EQ(p->coquille.elements_montres().size(), 1U);
    const fs::path montre = p->coquille.elements_montres().front();
    // The test never creates Samples itself. Its presence shows that opening the project first
    // built the folders listed by the service, inside the folder followed by the activity.
    EXPECT_TRUE(fs::is_directory(montre / "Samples"));
    EXPECT_TRUE(live::chemin_sous(montre, sons / "Label"));

    p->coquille.echouer("montrer_element", "aucun gestionnaire de fichiers");
    EXPECT_EQ(p->panneau("dossier_ouvrir", argument),
              refus("Le gestionnaire de fichiers n'a pas pu l'ouvrir."));
    // Swapping the reply for an empty list changes the answer at once, even though the same
    // project was opened just before. The unknown project is refused before the failing file
    // manager matters.
    base.repondre("GET", "/rest/v1/projects", 200, "[]");
    EXPECT_EQ(p->panneau("dossier_ouvrir", argument), refus("Ce projet n'est pas dans ta liste."));
}

TEST_F(Activites, LArbreRepondSonJsonOuLaPhraseDeLArbre) {
    p->connecter(3'000);
    const std::string org = "0a000000-0000-4000-8000-000000000001";
    base.repondre("GET", "/rest/v1/organization_members", 200,
                  R"([{"role": "membre", "organizations": {"id": ")" + org +
                      R"(", "name": "Ana", "kind": "solo"}}])");
    base.repondre("GET", "/rest/v1/projects", 200, "[]");
    // A null search is accepted because that argument is optional, and the call from the site's
    // window below leaves it out entirely. With no projects the tree is still a success, with an
    // empty list.
    EXPECT_EQ(p->panneau("activite_arbre", R"({"org":")" + org + R"(","recherche":null})"),
              ok(R"({"activite":{"org":")" + org +
                 R"(","nom":"Ana","genre":"solo","genre_lisible":"artiste","role":"membre",)"
                 R"("dossier":null},"projets":[],"borne":false})"));
    EXPECT_EQ(p->site("activite_arbre", R"({"org":"autre"})"),
              refus("Cette activité n'est pas dans ta liste."));
    EXPECT_EQ(p->panneau("activite_arbre").error().find("invalid args `org` for command"), 0U);
}

} // namespace
} // namespace velk
