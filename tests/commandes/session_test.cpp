// Who is signed in, a site page opened in the main window, and the first-run welcome.

#include <gtest/gtest.h>

#include "app/fenetre_principale.hpp"
#include "commandes/accueil.hpp"
#include "panneau_essai.hpp"
#include "service/connexion.hpp"

namespace velk {
namespace {

using namespace essais_commandes;

const auto DEPART = std::chrono::sys_days{std::chrono::year{2024} / 3 / 1};

TEST(Session, EtatDeLaSessionDeLaFenetrePrincipale) {
    socle::horloge::Manuelle manuelle(DEPART);
    Panneau p;
    EXPECT_EQ(p.panneau("etat_session"),
              ok(R"({"connecte":false,"jeton_valide":false,"courriel":null})"));
    p.connecter(31, "é@velk.test");
    EXPECT_EQ(p.panneau("etat_session"),
              ok(R"({"connecte":true,"jeton_valide":true,"courriel":"é@velk.test"})"));
    p.connecter(30);
    EXPECT_EQ(p.panneau("etat_session"),
              ok(R"({"connecte":true,"jeton_valide":false,"courriel":"ana@velk.test"})"));
    // The main window's own opening page may ask too: the command tests no window.
    EXPECT_EQ(p.site("etat_session"),
              ok(R"({"connecte":true,"jeton_valide":false,"courriel":"ana@velk.test"})"));
}

TEST(Lien, AdressesDuSiteSeules) {
    struct Cas {
        std::string lien;
        std::optional<std::string> adresse;
    };
    const std::string site = "https://velk.test";
    const std::vector<Cas> cas = {
        {"app/projects/abc", site + "/app/projects/abc"},
        {"/app/projects/abc", site + "/app/projects/abc"},
        {"", site + "/"},
        {"https://velk.test/app/x?y=1#z", "https://velk.test/app/x?y=1#z"},
        {"https://velk.test:443/app", "https://velk.test:443/app"},
        {"https://VELK.test/app", "https://VELK.test/app"},
        // A path cannot change the host the site's address names.
        {"//autre.test/x", site + "//autre.test/x"},
        {"@autre.test/x", site + "/@autre.test/x"},
        {"http://velk.test/app", std::nullopt},
        {"https://autre.test/app", std::nullopt},
        {"https://velk.test.autre.test/x", std::nullopt},
        {"https://velk.test@autre.test/x", std::nullopt},
        {"https://velk.test:8443/app", std::nullopt},
        {"httpx://velk.test/", std::nullopt},
        {"javascript:alert(1)", site + "/javascript:alert(1)"},
        {"/a b", std::nullopt},
    };
    for (const auto& c : cas) {
        EXPECT_EQ(commandes::adresse_du_lien(c.lien, site), c.adresse) << c.lien;
    }
    // A site on another port (service-local, the demo): that port only.
    const std::string local = "https://localhost:8443";
    EXPECT_EQ(commandes::adresse_du_lien("/app", local), "https://localhost:8443/app");
    EXPECT_EQ(commandes::adresse_du_lien("https://localhost/app", local), std::nullopt);
    EXPECT_EQ(commandes::adresse_du_lien("https://localhost:8444/app", local), std::nullopt);
}

TEST(Lien, EnvoieLaFenetrePrincipaleEtLaCreeAuBesoin) {
    Panneau p;
    // The builder start-up installs.
    p.appli.etat<connexion::CreateurFenetre>().installer(main::creer_fenetre_principale);
    const auto principale = std::string(acces::FENETRE_PRINCIPALE);
    p.coquille.regler_fenetre(principale, false, true, false);
    EXPECT_EQ(p.panneau("ouvrir_lien", R"({"lien":"app/projects/abc"})"), ok("null"));
    auto f = *p.coquille.fenetre(principale);
    EXPECT_EQ(f.adresse, "https://velk.test/app/projects/abc");
    EXPECT_TRUE(f.visible);
    EXPECT_FALSE(f.minimisee);

    // Another host: nothing opened, here or by the system.
    EXPECT_EQ(p.panneau("ouvrir_lien", R"({"lien":"https://autre.test/x"})"), ok("null"));
    EXPECT_EQ(p.coquille.fenetre(principale)->adresse, "https://velk.test/app/projects/abc");
    EXPECT_TRUE(p.coquille.adresses_ouvertes().empty());
    EXPECT_EQ(p.panneau("ouvrir_lien", "{}"),
              refus("invalid args `lien` for command `ouvrir_lien`: command ouvrir_lien missing "
                    "required key lien"));

    // The user had closed it: built as at start-up, then sent to the page.
    ASSERT_TRUE(p.coquille.detruire(principale));
    EXPECT_EQ(p.panneau("ouvrir_lien", R"({"lien":""})"), ok("null"));
    f = *p.coquille.fenetre(principale);
    EXPECT_EQ(f.adresses, (std::vector<std::string>{plateforme::adresse_interne("ouverture.html"),
                                                    "https://velk.test/"}));

    // It cannot be built: nothing more.
    ASSERT_TRUE(p.coquille.detruire(principale));
    p.coquille.echouer("creer_fenetre");
    EXPECT_EQ(p.panneau("ouvrir_lien", R"({"lien":"/app"})"), ok("null"));
    EXPECT_FALSE(p.coquille.fenetre_existe(principale));
}

TEST(Accueil, OffertJusquAEtreLu) {
    Panneau p;
    const auto texte = ok("\"par l'icône VELK dans la zone de notification, près de l'horloge\"");
    EXPECT_EQ(p.panneau("accueil"), texte);
    EXPECT_EQ(p.panneau("accueil_vu"), ok("null"));
    EXPECT_TRUE(std::filesystem::exists(p.donnees() / "accueil-vu"));
    EXPECT_EQ(std::filesystem::file_size(p.donnees() / "accueil-vu"), 0U);
    EXPECT_EQ(p.lignes("accueil du premier lancement lu"), 1U);
    EXPECT_EQ(p.panneau("accueil"), ok("null"));
    std::filesystem::remove(p.donnees() / "accueil-vu");
    EXPECT_EQ(p.panneau("accueil"), texte);

    // A marker that cannot be written: the line is written all the same.
    std::filesystem::create_directories(p.donnees() / "accueil-vu" / "x");
    EXPECT_EQ(p.panneau("accueil_vu"), ok("null"));
    EXPECT_EQ(p.lignes("accueil du premier lancement lu"), 2U);

    // Without a data folder: no welcome, nothing written.
    app::Appli sans_donnees(std::nullopt);
    EXPECT_FALSE(main::accueil_a_montrer(sans_donnees));
    commandes::Appel appel{&sans_donnees, {}, nlohmann::json::object(), {}};
    EXPECT_EQ(commandes::accueil(appel), ok("null"));
    EXPECT_EQ(commandes::accueil_vu(appel), ok("null"));
}

} // namespace
} // namespace velk
