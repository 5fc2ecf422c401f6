// New folders at the root of a studio's location become clients of the studio on the stand-in
// service: once per run, and again at the next pass after a refusal.

#include <gtest/gtest.h>

#include "envois/depose.hpp"
#include "outils_service.hpp"
#include "programme_local.hpp"
#include "service/outils_service.hpp"
#include "socle/runtime.hpp"
#include "soutien/dossier_temporaire.hpp"
#include "soutien/environnement.hpp"
#include "soutien/textes_essai.hpp"

namespace velk::essais {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The local service is started once for the whole suite, while each test gets its own account,
// studio, home folder and application. A test lays out a folder with racine(), runs one or more
// passes with passe(), then compares what the service holds, through clients(), with what the
// journal says, through lignes().
class ClientsDuStudio : public SuiteServiceLocal<ClientsDuStudio> {
protected:
    static void SetUpTestSuite() { demarrer_service({"--controle"}); }
    void SetUp() override {
        // Rows outlive a test on the shared service, so the counter keeps emails and dropped item
        // names distinct from one test to the next.
        static int numero = 0;
        ++numero;
        prefixe = fmt::format("c{}-", numero);
        const std::string courriel = fmt::format("studio{}@velk.test", numero);
        compte = nouveau_compte(s(), courriel);
        org = s().controle("POST", "activites",
                           {{"nom", "Studio Nord"},
                            {"genre", "studio"},
                            {"membres", {{{"utilisateur", compte.id}}}}})["id"];
        // HOME is redirected before the application is built, so what it resolves from there lands
        // in the temporary folder.
        environnement.poser("HOME", maison.chemin().c_str());
        essai = appli_sur(s());
        ASSERT_NO_FATAL_FAILURE(connecter(s(), *essai, courriel));
        runtime = std::make_unique<socle::Runtime>(essais_service::options_runtime());
        // The pass learns from this file that the activity is a studio. Its org must be the one
        // that names the folder under "depot" in racine().
        maison.ecrire(
            conteneur() / "bibliotheque.json",
            json{{"activites", {{{"org", org}, {"nom", "Studio Nord"}, {"studio", true}}}}}.dump());
    }
    void TearDown() override {
        // The runtime is destroyed while the application its passes work on still exists.
        runtime.reset();
        s().controle("DELETE", "pannes");
    }

    fs::path conteneur() const { return maison / "Library/Group Containers/VELKBUREAU.essai"; }
    // A folder at the root of the location, settled, holding one file that no handler takes.
    void racine(const std::string& tige, const std::string& nom) {
        const fs::path depot = conteneur() / "depot" / org;
        const auto ancien = fs::file_time_type::clock::now() - 1h;
        // The second item hangs from the first through "n:" followed by the first one's file name,
        // so for prefix "c1-" and "a", brief.pdf has the parent "n:c1-a".
        for (const auto& [fichier, pose] : std::vector<std::pair<std::string, json>>{
                 {prefixe + tige,
                  {{"parent", depose::RACINE_DEPOSE}, {"nom", nom}, {"dossier", true}}},
                 {prefixe + tige + "-brief",
                  {{"parent", "n:" + prefixe + tige}, {"nom", "brief.pdf"}, {"dossier", false}}}}) {
            // Writing sets a fresh modification time, so the backdating has to come after it.
            fs::last_write_time(maison.ecrire(depot / (fichier + ".json"), pose.dump()), ancien);
        }
        maison.ecrire(depot / (prefixe + tige + "-brief"), "%PDF");
    }
    // Runs one pass with no handler set. The result is false while something still waits in the
    // drop folder, as the brief.pdf of racine() does here.
    bool passe() {
        auto fin = essais_service::demarrer(
            *runtime, depose::traiter_depot(essai->appli, conteneur(), depose::Traitants{}));
        EXPECT_EQ(fin.wait_for(60s), std::future_status::ready);
        return fin.get();
    }
    std::vector<std::string> clients() {
        std::vector<std::string> noms;
        for (const auto& d : s().controle("GET", "lignes/project_folders")) {
            // A client is a live folder of this studio with no parent. The names are sorted below
            // so that the comparison does not depend on row order.
            if (d["org_id"] == org && d["parent_id"].is_null() && d["deleted_at"].is_null()) {
                noms.push_back(d["name"]);
            }
        }
        std::sort(noms.begin(), noms.end());
        return noms;
    }
    std::size_t lignes(std::string_view texte) const {
        return soutien::occurrences(essai->journal(), texte);
    }

    soutien::DossierTemporaire maison;
    soutien::Environnement environnement;
    std::string prefixe;
    Compte compte;
    std::string org;
    std::unique_ptr<soutien::AppliEssai> essai;
    std::unique_ptr<socle::Runtime> runtime;
};

TEST_F(ClientsDuStudio, UnDossierNommeALaRacineDevientUnClientUneFoisParLancement) {
    racine("a", "  Client A ");
    // The numbered default name of a new folder gives no client, which the single name expected
    // below confirms.
    racine("provisoire", "Nouveau dossier 3");
    EXPECT_FALSE(passe()); // the client's file waits for its handler
    EXPECT_FALSE(passe());
    EXPECT_EQ(clients(), (std::vector<std::string>{"Client A"}));
    EXPECT_EQ(lignes("dépôt du Finder : « Client A » est un client de Studio Nord (son dossier est "
                     "sur le site)"),
              1u);
    // Creating the client does not consume its item, which stays for the file still inside it.
    EXPECT_TRUE(fs::exists(conteneur() / "depot" / org / (prefixe + "a.json")));
}

TEST_F(ClientsDuStudio, UnClientRefuseEstRetenteALaPasseSuivante) {
    // One call to the creation route gets a 500, then the fault is used up and the second pass
    // goes through.
    s().controle(
        "PUT", "pannes",
        {{"refuser",
          {{"route", "/rest/v1/rpc/creer_dossier_activite"}, {"fois", 1}, {"statut", 500}}}});
    racine("b", "Client B");
    passe();
    EXPECT_TRUE(clients().empty());
    EXPECT_EQ(
        lignes("dépôt du Finder : client « Client B » pas créé (creer_dossier_activite refusé "
               "(500 Internal Server Error) : "),
        1u)
        << essai->journal();
    EXPECT_EQ(lignes("), nouvel essai dans une minute"), 1u);

    // The test starts the pass itself, so it need not wait out the minute the journal announces.
    passe();
    EXPECT_EQ(clients(), (std::vector<std::string>{"Client B"}));
    EXPECT_EQ(lignes("« Client B » est un client de Studio Nord"), 1u);
}

} // namespace
} // namespace velk::essais
