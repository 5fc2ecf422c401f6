// The activity tree against the stand-in service, signed in as the demo account: a followed
// folder holding one of the demo project's sounds is recognised, and the registry learns it.

#include <gtest/gtest.h>

#include <algorithm>

#include "activites/arbre.hpp"
#include "etat/registre.hpp"
#include "programme_local.hpp"
#include "soutien/executer.hpp"

namespace velk::essais {
namespace {

// The first pass has to recognise the sound by itself, since the test links nothing in the
// registry; the second shows that recognition costs no new fingerprint.
TEST(ArbreServiceLocal, LeDossierSuiviReconnaitLeSonDuProjetDemo) {
    soutien::DossierTemporaire dossier;
    ServiceLocal service(dossier.chemin() / "donnees", {"--controle", "--demo"});
    const auto [org, projet] = projet_demo(service);
    ASSERT_FALSE(org.empty());
    // This id is never handed to the program, so meeting it again in the tree shows that the tree
    // found it alone.
    std::string fichier;
    for (const auto& f : service.controle("GET", "lignes/files")) {
        if (f["project_id"] == projet) {
            fichier = f["id"];
        }
    }
    ASSERT_FALSE(fichier.empty());

    auto essai = appli_sur(service);
    ASSERT_NO_FATAL_FAILURE(connecter_demo(service, *essai));
    const auto suivi = dossier.chemin() / "sons";
    // The demo's own sound, copied from the service's storage under the project's name.
    const auto son = suivi / "Maquette été" / "Idée guitare.wav";
    // copy_file does not create missing folders, so the project's folder has to exist before the
    // loop below.
    fs::create_directories(son.parent_path());
    for (const auto& objet : service.controle("GET", "objets")) {
        if (objet["projet"] == projet) {
            fs::copy_file(objet["fichier"].get<std::string>(), son);
        }
    }
    // The copy happens only if a stored object names the demo project; without this check, a run
    // with no match would look like a failed recognition.
    ASSERT_TRUE(fs::exists(son));
    essai->dossier.ecrire("activites.json", json{{org, suivi.string()}}.dump());
    (void)registre::lire(essai->appli);

    const auto premier = soutien::executer(activite::arbre(essai->appli, org, {}, {}));
    ASSERT_TRUE(premier) << premier.error() << "\n" << essai->journal();
    ASSERT_FALSE(premier->projets.empty());
    const auto& ligne = premier->projets.front();
    EXPECT_EQ(ligne.titre, "Maquette été");
    EXPECT_EQ(ligne.id, projet);
    EXPECT_TRUE(ligne.present);
    ASSERT_EQ(ligne.fichiers.size(), 1U);
    EXPECT_EQ(ligne.fichiers[0].etat, activite::EtatFichierActivite::suivi);
    EXPECT_EQ(ligne.fichiers[0].fichier, fichier);

    // Both entries can only come from the first pass: the folder's path leads to the project, the
    // sound's path to the site's file.
    const auto lu = registre::lire(essai->appli);
    EXPECT_EQ(lu->projets.at((suivi / "Maquette été").string()), projet);
    EXPECT_EQ(lu->fichiers.at(son.string()).fichier, fichier);

    // The counter is noted between the two passes and must not move during the second, although
    // the sound is again reported as followed.
    const auto lues = activite::empreintes_lues();
    const auto second = soutien::executer(activite::arbre(essai->appli, org, {}, {}));
    ASSERT_TRUE(second) << second.error();
    EXPECT_EQ(second->projets.front().fichiers.at(0).etat, activite::EtatFichierActivite::suivi);
    EXPECT_EQ(activite::empreintes_lues(), lues);
}

} // namespace
} // namespace velk::essais
