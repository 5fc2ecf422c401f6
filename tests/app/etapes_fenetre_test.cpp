// The set-up steps of the display and the main window, run in the hook's order on the headless
// shell: what the start logs, builds and registers, and the failed build that ends the start.

#include <gtest/gtest.h>

#include <filesystem>

#include "app/affichage.hpp"
#include "app/etapes_fenetre.hpp"
#include "plateforme/coquille.hpp"
#include "socle/horloge.hpp"
#include "soutien/appli_essai.hpp"
#include "soutien/attendre.hpp"

namespace velk {
namespace {

std::vector<main::Etape> etapes(main::ServicesFenetre services) {
    return {main::etape_moteur_web(),
            main::etape_reinitialisation_affichage(),
            main::etape_fenetre_principale(),
            main::etape_sur_focus(services),
            main::etape_sur_glisser_deposer(services),
            main::etape_garder_fermeture(services)};
}

TEST(EtapesFenetre, LeDemarrageNoteLeMoteurBatitLaFenetreEtBrancheSesGestionnaires) {
    soutien::AppliEssai essai;
    essai.coquille.regler_version_moteur_web("2.50.6");
    bool envois = true;
    main::ServicesFenetre services;
    services.envois_en_cours = [&] { return envois; };

    ASSERT_TRUE(main::executer_etapes(essai.appli, etapes(services)));
    EXPECT_NE(essai.journal().find("affichage : WebKitGTK 2.50.6\n"), std::string::npos)
        << essai.journal();
    const auto f = essai.coquille.fenetre("principale");
    ASSERT_TRUE(f);
    EXPECT_EQ(f->rappels.size(), 3U);

    // The close guard is among them: with uploads pending the window only hides.
    plateforme::EvenementFenetre fermeture;
    fermeture.genre = plateforme::GenreEvenementFenetre::fermeture_demandee;
    EXPECT_TRUE(essai.coquille.injecter_evenement("principale", fermeture).refuser_fermeture);
    envois = false;
    EXPECT_FALSE(essai.coquille.injecter_evenement("principale", fermeture).refuser_fermeture);
}

TEST(EtapesFenetre, UneFenetreNonCreeeEstNoteeEtArreteLeDemarrage) {
    soutien::AppliEssai essai;
    essai.coquille.echouer("creer_fenetre", "pas d'écran");
    const auto r = main::executer_etapes(essai.appli, etapes({}));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "pas d'écran");
    EXPECT_NE(essai.journal().find("erreur affichage : fenêtre principale non créée (pas d'écran)"),
              std::string::npos)
        << essai.journal();
}

// The watchdog waits for a paint where pages are drawn; the headless shell draws none, and a
// start there must not end in a restart.
TEST(EtapesFenetre, LeGuetNeTourneQueSurUneCoquilleQuiDessine) {
    using namespace std::chrono_literals;
    affichage::PREMIER_RENDU.store(false);
    for (const bool dessine : {false, true}) {
        socle::horloge::Manuelle horloge;
        soutien::AppliEssai essai;
        essai.coquille.regler_dessin(dessine);
        ASSERT_TRUE(main::executer_etapes(
            essai.appli, {main::etape_fenetre_principale(), main::etape_guet_affichage()}));
        if (!dessine) {
            // No watchdog comes to sleep its 10 s.
            EXPECT_FALSE(horloge.attendre_dormeurs(1, 300ms));
            continue;
        }
        ASSERT_TRUE(horloge.attendre_dormeurs(1));
        horloge.avancer(10s);
        EXPECT_TRUE(soutien::attendre_que([&] { return essai.coquille.relances_demandees() == 1; }))
            << essai.journal();
        EXPECT_TRUE(std::filesystem::exists(essai.donnees() / "affichage-sans-gpu"));
    }
}

} // namespace
} // namespace velk
