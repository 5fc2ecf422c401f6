// A studio file put on the stand-in service by the per-file job, signed in as the demo account:
// a new version of the service file it already has.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>

#include <ctime>

#include "etat/registre.hpp"
#include "miroir/montee_fichier.hpp"
#include "outils_service.hpp"
#include "programme_local.hpp"
#include "service/outils_service.hpp"
#include "socle/runtime.hpp"
#include "soutien/dossier_temporaire.hpp"

namespace velk::essais {
namespace {

// Gives the per-file job a project of its own and a signed-in application. The runtime is left to
// the test, and TearDown stops it before the application it works for is destroyed.
class DepotStudioServiceLocal : public SuiteServiceLocal<DepotStudioServiceLocal> {
protected:
    static void SetUpTestSuite() { demarrer_service({"--controle", "--demo"}); }
    void SetUp() override {
        org = activite_demo(s());
        ASSERT_FALSE(org.empty());
        projet = s().controle("POST", "projets", {{"titre", "Montée"}, {"org", org}})["id"];
        essai = appli_sur(s());
        ASSERT_NO_FATAL_FAILURE(connecter_demo(s(), *essai));
    }
    void TearDown() override { runtime.reset(); }

    soutien::DossierTemporaire local;
    std::string org;
    std::string projet;
    std::unique_ptr<soutien::AppliEssai> essai;
    std::unique_ptr<socle::Runtime> runtime; // stops before the application goes
};

TEST_F(DepotStudioServiceLocal, UnFichierConnuDuSiteMonteEnVersion2) {
    const std::string fichier_id =
        s().controle("POST", "fichiers",
                     {{"projet", projet}, {"nom", "Voix.wav"}, {"contenu", "première"}})["fileId"];
    // Longer than the content on the service, so the size recorded at the end shows which of the
    // two was kept.
    const auto chemin = local.ecrire("Montée/Voix.wav", "seconde prise, plus longue");
    // Written ten minutes ago: the wait for writers lets it go at once.
    struct timespec temps[2] = {{0, UTIME_OMIT}, {::time(nullptr) - 600, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, chemin.c_str(), temps, 0), 0);
    studio::FichierAMonter f;
    f.chemin = chemin.string();
    f.titre = "Montée";
    f.nom = "Voix.wav";
    f.nature = "piste";
    runtime = std::make_unique<socle::Runtime>(essais_service::options_runtime());
    // The last argument names the service file to continue, so the job should add a version to it
    // and not create a second file.
    auto fin = essais_service::demarrer(
        *runtime, miroir::envoyer_version_ou_neuf(projet, essai->appli, f, {}, fichier_id));
    // Real time here, with a limit, so that a stuck job fails the test and does not hang it.
    ASSERT_EQ(fin.wait_for(std::chrono::seconds(60)), std::future_status::ready);
    const auto issue = fin.get();
    ASSERT_TRUE(issue) << issue.error() << essai->journal();
    EXPECT_EQ(*issue, fichier_id);

    std::vector<std::int64_t> versions;
    for (const auto& v : s().controle("GET", "lignes/file_versions")) {
        if (v["file_id"] == fichier_id) {
            versions.push_back(v["version_no"].get<std::int64_t>());
        }
    }
    // Rows are sorted first, since the table promises no order.
    std::sort(versions.begin(), versions.end());
    EXPECT_EQ(versions, (std::vector<std::int64_t>{1, 2}));

    // The job's record is applied before the register is read, otherwise the read could come too
    // early.
    registre::appliquer_en_attente(essai->appli);
    const auto r = registre::lire(essai->appli);
    const auto it = r->fichiers.find(registre::cle_de(chemin));
    ASSERT_NE(it, r->fichiers.end());
    EXPECT_EQ(it->second.fichier, fichier_id);
    EXPECT_EQ(it->second.projet, projet);
    EXPECT_EQ(it->second.version, 2u);
    EXPECT_EQ(it->second.origine, "poste");
    // The 26 bytes of "seconde prise, plus longue", against 9 for "première" in UTF-8.
    EXPECT_EQ(it->second.taille, 26u);
}

} // namespace
} // namespace velk::essais
