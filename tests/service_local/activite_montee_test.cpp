// Sending a project up against the stand-in service, signed in as the demo account: a new sound
// in the demo project's followed folder goes up, becomes one of the project's files, and a
// second call finds nothing to send.

#include <gtest/gtest.h>

#include <chrono>
#include <random>

#include <sys/stat.h>

#include "activites/montee.hpp"
#include "etat/registre.hpp"
#include "programme_local.hpp"
#include "soutien/executer.hpp"

namespace velk::essais {
namespace {

TEST(MonteeActiviteServiceLocal, UnNouveauSonMonteEtUnSecondAppelNEnvoieRien) {
    soutien::DossierTemporaire dossier;
    ServiceLocal service(dossier.chemin() / "donnees", {"--controle", "--demo"});
    const auto [org, projet] = projet_demo(service);
    ASSERT_FALSE(org.empty());
    const auto fichiers_du_projet = [&] {
        std::vector<std::string> noms;
        for (const auto& f : service.controle("GET", "lignes/files")) {
            if (f["project_id"] == projet) {
                noms.push_back(f["name"]);
            }
        }
        return noms;
    };
    const auto avant = fichiers_du_projet();

    auto essai = appli_sur(service);
    ASSERT_NO_FATAL_FAILURE(connecter_demo(service, *essai));
    const auto suivi = dossier.chemin() / "sons";
    (void)registre::lire(essai->appli);
    std::mt19937 g(7);
    std::string contenu(200'000, '\0');
    for (auto& c : contenu) {
        c = static_cast<char>(g());
    }
    const auto son =
        dossier.ecrire(fs::path("sons") / "Maquette été" / "Nouvelle prise.wav", "RIFF" + contenu);
    // Written long ago: no wait for a writer.
    const auto vieux = std::chrono::system_clock::now() - std::chrono::minutes(10);
    const auto ns =
        std::chrono::duration_cast<std::chrono::nanoseconds>(vieux.time_since_epoch()).count();
    struct timespec temps[2] = {{0, UTIME_OMIT}, {ns / 1'000'000'000, ns % 1'000'000'000}};
    ASSERT_EQ(::utimensat(AT_FDCWD, son.c_str(), temps, 0), 0);
    essai->dossier.ecrire("activites.json", json{{org, suivi.string()}}.dump());

    const auto bilan = soutien::executer(activite::monter_projet(essai->appli, org, projet));
    ASSERT_TRUE(bilan) << bilan.error() << "\n" << essai->journal();
    EXPECT_EQ(*bilan, (activite::BilanMontee{1, 0, contenu.size() + 4}));
    auto apres = fichiers_du_projet();
    EXPECT_EQ(apres.size(), avant.size() + 1);
    EXPECT_NE(std::find(apres.begin(), apres.end(), "Nouvelle prise.wav"), apres.end());

    const auto second = soutien::executer(activite::monter_projet(essai->appli, org, projet));
    ASSERT_TRUE(second) << second.error();
    EXPECT_EQ(*second, activite::BilanMontee{});
    EXPECT_EQ(fichiers_du_projet().size(), avant.size() + 1);
}

} // namespace
} // namespace velk::essais
