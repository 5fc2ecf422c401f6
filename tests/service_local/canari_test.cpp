// The daily comparison against the stand-in service: the demo project's folder is identical, then
// one byte more here makes it a difference, with both counts.

#include <gtest/gtest.h>

#include "etat/registre.hpp"
#include "miroir/etat_miroir.hpp"
#include "outils_service.hpp"
#include "programme_local.hpp"
#include "soutien/dossier_temporaire.hpp"
#include "soutien/executer.hpp"
#include "suivi/canari.hpp"

namespace velk::essais {
namespace {

namespace fs = std::filesystem;

// Unlike the housekeeping suite, this one starts the service with its demo data, because the test
// compares against the demo project's own sound.
class Canari : public SuiteServiceLocal<Canari> {
protected:
    static void SetUpTestSuite() { demarrer_service({"--controle", "--demo"}); }
};

TEST_F(Canari, LeDossierDuProjetDemoPuisUnEcart) {
    const auto demo = projet_demo(s());
    ASSERT_FALSE(demo.id.empty());
    std::string fichier;
    for (const auto& l : s().controle("GET", "lignes/files")) {
        if (l["project_id"] == demo.id) {
            fichier = l["id"];
        }
    }
    std::uint64_t taille = 0;
    // The size comes from the service's version rows and not from a constant, so the test follows
    // the demo's sound if that changes. The check for more than 0 makes sure a row was found.
    for (const auto& v : s().controle("GET", "lignes/file_versions")) {
        if (v["file_id"] == fichier) {
            taille = v["size_bytes"].get<std::uint64_t>();
        }
    }
    ASSERT_GT(taille, 0U);

    auto essai = appli_sur(s());
    ASSERT_NO_FATAL_FAILURE(connecter_demo(s(), *essai));
    soutien::DossierTemporaire arbre;
    const auto racine = arbre / "Demo";
    const auto dossier = racine / "En cours" / "Maquette été";
    // The file has the site's size but is filled with 'x'. It is still expected to be identical,
    // because the comparison goes by the number of files and bytes, not by content.
    arbre.ecrire("Demo/En cours/Maquette été/Idée guitare.wav", std::string(taille, 'x'));
    registre::lier_dossier(essai->appli, dossier, demo.id);
    miroir::EtatMiroir etat;
    etat.org = demo.org;
    etat.racine = racine.string();
    etat.actif = true;
    miroir::enregistrer_etat(essai->appli, etat);

    const auto premier = soutien::executer(canari::passer(essai->appli));
    EXPECT_EQ(premier.erreur, std::nullopt);
    EXPECT_NE(essai->journal().find("canari : Dossier et site identiques (1 projet)."),
              std::string::npos)
        << essai->journal();
    // The result is also saved: reading it back must give the same value the pass returned.
    EXPECT_EQ(canari::lire_bilan(essai->appli), premier);

    arbre.ecrire("Demo/En cours/Maquette été/Idée guitare.wav", std::string(taille + 1, 'x'));
    // Removes the saved result of the first pass, so that the second starts with no earlier one to
    // go by.
    fs::remove(essai->donnees() / "canari.json");
    const auto second = soutien::executer(canari::passer(essai->appli));
    // A single byte too many moves the project from identical to different, hence 1 and 0.
    EXPECT_EQ(canari::pas_pu_se_faire(second), "1 projet ne correspond pas (0 identique).");
    // Doubled braces print as single ones in fmt, so only the three plain pairs are filled: the
    // folder, taille + 1 bytes on disk, taille on the site.
    EXPECT_NE(essai->journal().find(fmt::format(
                  "canari : écart « {} » disque Compte {{ fichiers: 1, octets: {} }} site Compte "
                  "{{ fichiers: 1, octets: {} }}",
                  dossier.string(), taille + 1, taille)),
              std::string::npos)
        << essai->journal();
}

} // namespace
} // namespace velk::essais
