// The program itself: `velk-bureau` starts on the desktop shell, which needs a display, and on
// the headless shell under --sans-fenetre; a termination request ends it through its exit path.

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <optional>
#include <spawn.h>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include <gtest/gtest.h>

#include "outils_affichage.hpp"
#include "service_local/outils_service.hpp"
#include "soutien/dossier_temporaire.hpp"
#include "soutien/programme.hpp"

namespace velk {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

using soutien::Programme;

TEST(Programme, DemarreSurLeBureauOuSansFenetre) {
    ASSERT_NE(std::getenv("DISPLAY"), nullptr) << "run under xvfb-run";
    struct Cas {
        const char* nom;
        std::vector<std::string> arguments;
        bool affichage;
    };
    // Without a display the desktop shell cannot open: only a headless start survives it.
    const Cas cas[] = {{"bureau", {}, true}, {"sans-fenetre", {"--sans-fenetre"}, false}};
    for (const auto& c : cas) {
        soutien::DossierTemporaire dossier;
        Programme p(dossier.chemin(), c.arguments, "programme", c.affichage);
        ASSERT_TRUE(p.attendre_texte("VELK 1.6.12 démarre", 60s)) << c.nom << "\n" << p.sortie();
        EXPECT_EQ(p.sortie().find("n'a pas de bureau graphique"), std::string::npos) << c.nom;
        p.terminer();
        EXPECT_EQ(p.attendre(60s), std::optional<int>(0)) << c.nom << "\n" << p.sortie();
    }
}

TEST(Programme, SansAffichageIlTourneSansFenetreEtLeDit) {
    soutien::DossierTemporaire dossier;
    Programme p(dossier.chemin(), {}, "programme", false);
    ASSERT_TRUE(p.attendre_texte("VELK 1.6.12 démarre", 60s)) << p.sortie();
    EXPECT_NE(p.sortie().find("affichage : ni DISPLAY ni WAYLAND_DISPLAY, VELK tourne sans "
                              "fenêtre (comme avec --sans-fenetre)"),
              std::string::npos)
        << p.sortie();
    p.terminer();
    EXPECT_EQ(p.attendre(60s), std::optional<int>(0)) << p.sortie();
}

TEST(Programme, LaFenetrePrincipaleVaDeLOuvertureALaConnexionDuSiteLocal) {
    ASSERT_NE(std::getenv("DISPLAY"), nullptr) << "run under xvfb-run";
    soutien::DossierTemporaire dossier;
    essais::ServiceLocal service(dossier / "service");
    Programme p(dossier.chemin(), {}, "programme", true,
                {"VELK_ADRESSE_SITE=" + service.site(),
                 "VELK_DOMAINE_BASE=" + fmt::format("localhost:{}", service.port()),
                 "VELK_CA=" + (dossier / "service/ac.pem").string()});
    // The journal's form of an address keeps its port; the sign-in page's query is dropped.
    ASSERT_TRUE(p.attendre_texte("page chargée : velk-interface://localhost/ouverture.html", 90s))
        << p.sortie();
    ASSERT_TRUE(p.attendre_texte("page chargée : " + service.site("/login") + "\n", 90s))
        << p.sortie();
    // The hook script's paint signal reached the bridge: the display watchdog is satisfied.
    ASSERT_TRUE(p.attendre_texte("affichage : premier rendu de la page", 90s)) << p.sortie();
    EXPECT_TRUE(essais_affichage::capturer_peinte("programme-connexion.png"));
    p.terminer();
    EXPECT_EQ(p.attendre(60s), std::optional<int>(0)) << p.sortie();
}

} // namespace
} // namespace velk
