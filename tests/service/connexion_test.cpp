/*
 * Checks what happens when the browser hands a finished sign-in back to the application through a
 * "velk-bureau:" address. The first test examines addresses alone, with no application. The
 * fixture then runs the whole return on a fake shell with a window and cookies. The state that
 * links the steps is connexion.json, which holds the time the sign-in began: a return counts only
 * while that time is recent, a successful one removes the file, and a refused one leaves it for
 * another try.
 */
#include "service/connexion.hpp"

#include <gtest/gtest.h>

#include "etat/temps.hpp"
#include "outils_service.hpp"

namespace velk {
namespace {

using namespace essais_service;

const std::string SITE = "https://velk.test";
const std::string PRINCIPALE(acces::FENETRE_PRINCIPALE);

TEST(Connexion, ExamineUneAdresseDeRetour) {
    struct Cas {
        std::string adresse;
        bool en_cours;
        std::expected<std::string, std::string> attendu;
    };
    using Refus = std::unexpected<std::string>;
    // In the second case "a+b%2Bc" is decoded to "a b+c" and encoded again to the same text, so a
    // plus sign and a space stay distinct. An empty parameter between two "&" disappears, and the
    // scheme is compared without regard to case. The order of the checks shows in the reasons: a
    // wrong scheme is reported even with no sign-in under way, and an error from the provider wins
    // over a code in the same address.
    const std::vector<Cas> cas = {
        {"velk-bureau://auth?code=abc&state=x", true, SITE + "/auth/callback?code=abc&state=x"},
        // Decoded as a form, then encoded again.
        {"velk-bureau://auth?code=a+b%2Bc&next=%2Fprojets%3Fa%3D1&nom=%C3%A9", true,
         SITE + "/auth/callback?code=a+b%2Bc&next=%2Fprojets%3Fa%3D1&nom=%C3%A9"},
        {"velk-bureau:?state=1&&code=z", true, SITE + "/auth/callback?state=1&code=z"},
        {"VELK-BUREAU://auth?code=1", true, SITE + "/auth/callback?code=1"},
        {"velk-bureau://auth?error=access_denied&code=abc", true,
         Refus("le fournisseur a refusé la connexion")},
        {"velk-bureau://auth", true, Refus("retour sans code")},
        {"velk-bureau://auth?", true, Refus("retour sans code")},
        {"velk-bureau://auth?state=1", true, Refus("retour sans code")},
        {"https://velk.test/auth?code=1", true, Refus("schéma inattendu")},
        {"https://velk.test/auth?code=1", false, Refus("schéma inattendu")},
        {"pas une adresse", true, Refus("adresse illisible")},
        {"velk-bureau://auth?code=abc", false,
         Refus("aucun parcours de connexion n'était en cours")},
    };
    for (const auto& c : cas) {
        EXPECT_EQ(connexion::examiner_retour(c.adresse, c.en_cours, SITE), c.attendu) << c.adresse;
    }
}

struct RetourConnexion : ::testing::Test {
    AppliService essai;

    // The offset is in seconds and a negative one lies in the past: -300 writes a sign-in begun
    // five minutes ago.
    void parcours_depuis(std::int64_t decalage) {
        const auto depuis = static_cast<std::int64_t>(temps::maintenant()) + decalage;
        essai.dossier.ecrire("connexion.json", fmt::format(R"({{"depuis":{}}})", depuis));
    }
    bool parcours_present() const {
        return std::filesystem::exists(essai.donnees() / "connexion.json");
    }
    // A closed window gives an empty list, so callers need no check of their own.
    std::vector<std::string> pages() const {
        auto f = essai.coquille.fenetre(PRINCIPALE);
        return f ? f->adresses : std::vector<std::string>{};
    }
    // The list is read afresh at each try, so a page that is loaded after retour_connexion has
    // returned is still seen.
    bool page_chargee(const std::string& adresse) const {
        return attendre_que([&] {
            const auto p = pages();
            return std::find(p.begin(), p.end(), adresse) != p.end();
        });
    }
};

TEST_F(RetourConnexion, UnRetourAvecCodeChargeLaPageDeRappel) {
    parcours_depuis(-300);
    // The site's "bureau" cookie, set for the callback page, is written back as it is.
    plateforme::Cookie bureau = cookie("bureau", "b1", "velk.test");
    bureau.chemin = "/auth";
    bureau.expiration = 1'900'000'000;
    bureau.securise = true;
    bureau.http_seulement = true;
    bureau.same_site = "Lax";
    essai.coquille.ajouter_cookie(bureau);
    // Added after "bureau", so that "bureau" is not the latest cookie at the start. Finding it
    // last afterwards then proves that it was written again.
    essai.coquille.ajouter_cookie(cookie("autre", "a", "velk.test"));
    essai.coquille.regler_fenetre(PRINCIPALE, false, true, false);

    connexion::retour_connexion(essai.appli, "velk-bureau://auth?code=c0de&state=s");

    ASSERT_TRUE(page_chargee(SITE + "/auth/callback?code=c0de&state=s"));
    EXPECT_FALSE(parcours_present());
    // Brought to the front as the tray does it: restored, shown and focused.
    const auto fenetre = essai.coquille.fenetre(PRINCIPALE);
    EXPECT_TRUE(fenetre->visible);
    EXPECT_FALSE(fenetre->minimisee);
    EXPECT_TRUE(fenetre->focus);
    EXPECT_NE(essai.journal().find("retour de connexion reçu : la fenêtre termine l'échange"),
              std::string::npos);
    const auto cookies = essai.coquille.cookies();
    // Still two: the rewritten cookie took the place of the old one. With its path or another
    // attribute lost, the callback page might not receive it.
    ASSERT_EQ(cookies.size(), 2U);
    // Written again: it is now the store's latest, with every attribute kept.
    EXPECT_EQ(cookies.back().nom, "bureau");
    EXPECT_EQ(cookies.back().chemin, "/auth");
    EXPECT_EQ(cookies.back().expiration, 1'900'000'000);
    EXPECT_TRUE(cookies.back().securise && cookies.back().http_seulement);
    EXPECT_EQ(cookies.back().same_site, "Lax");
}

TEST_F(RetourConnexion, LesRefusLaissentLeParcoursEnPlace) {
    struct Cas {
        std::string nom;
        std::optional<std::int64_t> depuis; // nothing: no connexion.json
        std::string adresse;
        std::string raison;
    };
    // The first two cases fall on either side of the accepted period: 960 seconds is 16 minutes
    // and too old, and a start two minutes ahead is not believed either. The last two have a valid
    // start, so the address alone causes the refusal.
    const std::vector<Cas> cas = {
        {"16 minutes après", -960, "velk-bureau://auth?code=c",
         "aucun parcours de connexion n'était en cours"},
        {"dans le futur", 120, "velk-bureau://auth?code=c",
         "aucun parcours de connexion n'était en cours"},
        {"sans parcours", std::nullopt, "velk-bureau://auth?code=c",
         "aucun parcours de connexion n'était en cours"},
        {"erreur et code", -60, "velk-bureau://auth?error=x&code=c",
         "le fournisseur a refusé la connexion"},
        {"autre schéma", -60, "https://velk.test/?code=c", "schéma inattendu"},
    };
    for (const auto& c : cas) {
        // A refusal leaves the file in place, so the one from the previous case has to go, above
        // all before the case that wants none.
        std::filesystem::remove(essai.donnees() / "connexion.json");
        if (c.depuis) {
            parcours_depuis(*c.depuis);
        }
        (void)essai.coquille.cacher(PRINCIPALE);
        connexion::retour_connexion(essai.appli, c.adresse);
        EXPECT_NE(essai.journal().find("retour de connexion ignoré : " + c.raison),
                  std::string::npos)
            << c.nom;
        // The file is there afterwards exactly when the case wrote one: a refusal neither removes
        // nor creates it.
        EXPECT_EQ(parcours_present(), c.depuis.has_value()) << c.nom;
        // The window is shown in every case.
        EXPECT_TRUE(essai.coquille.fenetre(PRINCIPALE)->visible) << c.nom;
    }
    // Checked once after the loop, since the window keeps the list of the addresses it has loaded.
    for (const auto& page : pages()) {
        EXPECT_EQ(page.find("/auth/callback"), std::string::npos) << page;
    }
}

TEST_F(RetourConnexion, UnRetourCorrectApresUnRefusAboutit) {
    parcours_depuis(-60);
    connexion::retour_connexion(essai.appli, "velk-bureau://auth?state=s");
    EXPECT_TRUE(parcours_present());
    connexion::retour_connexion(essai.appli, "velk-bureau://auth?code=c");
    ASSERT_TRUE(page_chargee(SITE + "/auth/callback?code=c"));
    // Removing the file makes a return count once. The same address sent again below finds no
    // sign-in under way.
    EXPECT_FALSE(parcours_present());
    // A repeat of the same return is no longer expected.
    connexion::retour_connexion(essai.appli, "velk-bureau://auth?code=c");
    EXPECT_NE(essai.journal().find("ignoré : aucun parcours"), std::string::npos);
}

TEST_F(RetourConnexion, FenetreFermeeElleEstRecreee) {
    parcours_depuis(-60);
    (void)essai.coquille.detruire(PRINCIPALE);
    // Without a builder installed by start-up, the window cannot come back.
    connexion::retour_connexion(essai.appli, "velk-bureau://auth?code=c");
    EXPECT_NE(essai.journal().find("retour de connexion : fenêtre absente ("), std::string::npos);
    // With no window to load the page, the sign-in is not used up, and this is what lets the same
    // address succeed below once a builder is installed.
    EXPECT_TRUE(parcours_present());

    int construites = 0;
    essai.appli.etat<connexion::CreateurFenetre>().installer([&](app::Appli& a) {
        ++construites;
        plateforme::ReglagesFenetre r;
        r.etiquette = PRINCIPALE;
        // Created hidden, so that the visibility check at the end shows the work of the return and
        // not of the builder.
        r.visible = false;
        return a.coquille().creer_fenetre(r);
    });
    connexion::retour_connexion(essai.appli, "velk-bureau://auth?code=c");
    EXPECT_EQ(construites, 1);
    ASSERT_TRUE(page_chargee(SITE + "/auth/callback?code=c"));
    EXPECT_TRUE(essai.coquille.fenetre(PRINCIPALE)->visible);
}

TEST_F(RetourConnexion, LaListeDUnLienProfondEstLueEntiereOuPasDuTout) {
    parcours_depuis(-60);
    // The first address of each list would finish the sign-in by itself. One unreadable address,
    // one entry that is not a string, or an object in place of the list is enough to have nothing
    // handled, not even a line in the log.
    connexion::sur_lien_profond(essai.appli, R"(["velk-bureau://auth?code=c", "pas une adresse"])");
    connexion::sur_lien_profond(essai.appli, R"(["velk-bureau://auth?code=c", 3])");
    connexion::sur_lien_profond(essai.appli, R"({"lien":"velk-bureau://auth?code=c"})");
    EXPECT_EQ(essai.journal().find("retour de connexion"), std::string::npos);
    EXPECT_TRUE(parcours_present());

    // In order: the first is refused, the second finishes the sign-in.
    connexion::sur_lien_profond(essai.appli,
                                R"(["velk-bureau://auth?state=s","velk-bureau://auth?code=c"])");
    // A refused address does not stop the rest of a valid list, and since it leaves the sign-in in
    // place, the next address can still finish it.
    EXPECT_NE(essai.journal().find("ignoré : retour sans code"), std::string::npos);
    ASSERT_TRUE(page_chargee(SITE + "/auth/callback?code=c"));
}

} // namespace
} // namespace velk
