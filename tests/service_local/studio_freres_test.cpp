// Studio mode's merge of a sibling project on the stand-in service: the duplicate's folders
// rebuilt in the main project under the sibling's name, its files moved there, the duplicate in
// the trash and remembered, so that the next run asks nothing.

#include <gtest/gtest.h>

#include "etat/registre.hpp"
#include "outils_service.hpp"
#include "programme_local.hpp"
#include "service/outils_service.hpp"
#include "socle/runtime.hpp"
#include "soutien/dossier_temporaire.hpp"
#include "studio/freres.hpp"

namespace velk::essais {
namespace {

// Checks a merge by its effects, from three sides: rows read back from the service, the program's
// journal, and the files on disk. The fixture gives each test a fresh account, an activity holding
// two projects, a signed-in application and a runtime. The test then seeds folders and files,
// links local folders to both projects, and runs the merge twice, the second run having to leave
// everything as the first left it.
class FreresServiceLocal : public SuiteServiceLocal<FreresServiceLocal> {
protected:
    static void SetUpTestSuite() { demarrer_service({"--controle"}); }
    void SetUp() override {
        const std::string courriel = "studio-freres@velk.test";
        const auto compte = nouveau_compte(s(), courriel);
        // The account made just above is the activity's member, and the same address signs the
        // application in below, so the merge runs as a member of the activity owning both
        // projects.
        org = s().controle("POST", "activites",
                           {{"nom", "Studio"}, {"membres", {{{"utilisateur", compte.id}}}}})["id"];
        principal = s().controle("POST", "projets", {{"titre", "Song"}, {"org", org}})["id"];
        doublon = s().controle("POST", "projets", {{"titre", "Stems"}, {"org", org}})["id"];
        essai = appli_sur(s());
        ASSERT_NO_FATAL_FAILURE(connecter(s(), *essai, courriel));
        runtime = std::make_unique<socle::Runtime>(essais_service::options_runtime());
    }
    void TearDown() override { runtime.reset(); }

    // Blocks until the merge ends, 60 seconds at most. A failed ASSERT leaves only this helper, so
    // callers wrap it in ASSERT_NO_FATAL_FAILURE to stop as well. The final get() rethrows what
    // the merge threw.
    void fusionner() {
        auto fin = essais_service::demarrer(*runtime, studio::rattacher_freres(essai->appli));
        ASSERT_EQ(fin.wait_for(std::chrono::seconds(60)), std::future_status::ready);
        fin.get();
    }
    // Fetches the whole table and filters here, trashed rows included, so callers check deleted_at
    // themselves. `cle` must be a column present in each row, as the lookup is on a const object.
    // A null value simply doesn't match.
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

    soutien::DossierTemporaire local;
    std::string org;
    std::string principal;
    std::string doublon;
    std::unique_ptr<soutien::AppliEssai> essai;
    std::unique_ptr<socle::Runtime> runtime; // stops before the application goes
};

TEST_F(FreresServiceLocal, LesStemsRejoignentLeProjetPrincipal) {
    const auto prises =
        s().controle(
               "POST", "lignes",
               {{"table", "file_folders"},
                {"lignes",
                 {{{"project_id", doublon}, {"name", "Prises"}, {"parent_id", nullptr}}}}})[0]["id"]
            .get<std::string>();
    // No folder is given, so this file sits at the duplicate's root, while voix.wav goes into
    // "Prises": one file for each depth the merge has to rebuild.
    const std::string basse =
        s().controle("POST", "fichiers",
                     {{"projet", doublon}, {"nom", "basse.wav"}, {"contenu", "basse"}})["fileId"];
    const std::string voix = s().controle("POST", "fichiers",
                                          {{"projet", doublon},
                                           {"nom", "voix.wav"},
                                           {"contenu", "voix"},
                                           {"dossier", prises}})["fileId"];

    // Only basse.wav gets a local copy; voix.wav exists on the service alone, yet the journal must
    // count 2 files moved.
    local.ecrire("Ana/Song Project/Song Project/Song.als", "set");
    local.ecrire("Ana/Song Project/Stems/basse.wav", "basse");
    registre::lier_dossier(essai->appli, local / "Ana/Song Project/Song Project", principal);
    registre::lier_dossier(essai->appli, local / "Ana/Song Project/Stems", doublon);
    registre::appliquer_en_attente(essai->appli);
    // `actif` is false, and the merge called directly below is still expected to take place.
    essai->dossier.ecrire("studio-artists.json",
                          json{{"racine", local.chemin().string()}, {"actif", false}}.dump());

    ASSERT_NO_FATAL_FAILURE(fusionner());
    const auto journal = essai->journal();
    EXPECT_NE(journal.find("studio : « Stems » rattaché à son projet principal (2 fichier(s) "
                           "déplacés sur le site), sa fiche est à la corbeille de VELK "
                           "(restaurable)"),
              std::string::npos)
        << journal;

    // A top-level "Stems" in the main project, "Prises" rebuilt inside it.
    const auto dossiers = lignes("file_folders", "project_id", principal);
    const auto stems = std::find_if(dossiers.begin(), dossiers.end(), [](const json& d) {
        return d["name"] == "Stems" && d["parent_id"].is_null();
    });
    // Must stop the test here: the next search dereferences `stems`.
    ASSERT_NE(stems, dossiers.end());
    const auto dans_stems = std::find_if(dossiers.begin(), dossiers.end(), [&](const json& d) {
        return d["name"] == "Prises" && d["parent_id"] == (*stems)["id"];
    });
    ASSERT_NE(dans_stems, dossiers.end());
    for (const auto& [id, dossier] :
         {std::pair{basse, (*stems)["id"]}, std::pair{voix, (*dans_stems)["id"]}}) {
        // Looked up by the identifier from before the merge, so a copy under a new identifier
        // would not pass for a move.
        const auto f = lignes("files", "id", id);
        ASSERT_EQ(f.size(), 1u);
        EXPECT_EQ(f[0]["project_id"], principal);
        EXPECT_EQ(f[0]["folder_id"], dossier);
        EXPECT_TRUE(f[0]["deleted_at"].is_null());
    }
    const auto b = lignes("projects", "id", doublon);
    ASSERT_EQ(b.size(), 1u);
    EXPECT_FALSE(b[0]["deleted_at"].is_null()); // in the trash, restorable
    // Compared as text: a compact array holding the duplicate's identifier and nothing else.
    EXPECT_EQ(soutien::DossierTemporaire::lire(essai->dossier / "studio-freres.json"),
              "[\"" + doublon + "\"]");
    // Nothing changed on the disk.
    EXPECT_TRUE(fs::exists(local / "Ana/Song Project/Stems/basse.wav"));

    // The next run finds the duplicate merged already and asks nothing.
    ASSERT_NO_FATAL_FAILURE(fusionner());
    // The journal must be identical, so a single extra line from the second run fails.
    EXPECT_EQ(essai->journal(), journal);
    EXPECT_EQ(lignes("file_folders", "project_id", principal).size(), dossiers.size());
}

} // namespace
} // namespace velk::essais
