// The demo account's set loaded through the bridge from the stand-in service, as the site's set
// page does it.

#include <gtest/gtest.h>

#include <regex>

#include "app/entree_pont.hpp"
#include "live/ableton.hpp"
#include "outils_service.hpp"
#include "programme_local.hpp"

namespace velk::essais {
namespace {

// Loads a set through the program's bridge as the site's page would, and checks the reply, the
// tracks kept in memory and the journal. The set's id is first taken from the HTML served to the
// signed-in demo account; a request for that id is then injected into the shell, whose scheme
// handler passes it to the bridge. The handler must be registered before the injection.
class SetServiceLocal : public SuiteServiceLocal<SetServiceLocal> {
protected:
    static void SetUpTestSuite() { demarrer_service({"--controle", "--demo"}); }

    // The set page of the signed-in demo account, as a browser gets it.
    std::string page_du_set() const {
        const auto connexion =
            s().envoyer({"POST",
                         s().site("/login"),
                         {"Content-Type: application/x-www-form-urlencoded"},
                         "email=" + encoder(std::string(COURRIEL_DEMO)) + "&mot_de_passe=demo-velk",
                         std::nullopt});
        std::string cookies;
        // Joins the cookies into one header value, "a=1; b=2", with the separator placed before
        // each pair but the first.
        for (const auto& [nom, valeur] : connexion.cookies()) {
            cookies += (cookies.empty() ? "" : "; ") + nom + "=" + valeur;
        }
        return s()
            .envoyer(
                {"GET", s().site("/app/set"), {"Cookie: " + cookies}, std::nullopt, std::nullopt})
            .corps;
    }
};

TEST_F(SetServiceLocal, LeSetDeDemoSeChargeAvecSesVersionsLive) {
    const auto page = page_du_set();
    std::smatch m;
    // The pattern takes 36 characters of hexadecimal digits and dashes, the length of a UUID in
    // text form, and captures them for the address.
    ASSERT_TRUE(std::regex_search(page, m, std::regex(R"re(data-id="([0-9a-f-]{36})")re"))) << page;
    const std::string set = m[1];
    EXPECT_NE(page.find("live/commande"), std::string::npos);

    auto essai = appli_sur(s());
    ASSERT_NO_FATAL_FAILURE(connecter_demo(s(), *essai));
    essai->coquille.sur_schema(
        "velk-bureau", [&](plateforme::RequeteSchema r, plateforme::Repondeur rep) {
            main::sur_requete_pont(essai->appli, std::move(r), std::move(rep));
        });
    plateforme::RequeteSchema r;
    r.methode = "GET";
    r.adresse = "velk-bureau://localhost/live/set/" + set;
    // The request carries the site's own origin, as one made by its page would.
    r.entetes.push_back({"Origin", s().site()});
    r.fenetre = "principale";
    auto f = essai->coquille.injecter_requete(std::move(r));
    // The reply arrives through a future, so the wait is bounded: a handler that never answers
    // fails the test after 30 s.
    ASSERT_EQ(f.wait_for(std::chrono::seconds(30)), std::future_status::ready);
    const auto reponse = f.get();
    ASSERT_TRUE(reponse);
    EXPECT_EQ(reponse->statut, 200) << std::string(reponse->corps.begin(), reponse->corps.end());
    EXPECT_EQ(std::string(reponse->corps.begin(), reponse->corps.end()), R"({"morceaux":2})");

    const auto morceaux = ableton::morceaux_du_set();
    ASSERT_EQ(morceaux.size(), 2U);
    EXPECT_EQ(morceaux[0].titre, "Batterie");
    EXPECT_EQ(morceaux[1].titre, "Basse");
    for (const auto& morceau : morceaux) {
        // The optional is tested before its size is read, so a track without a live version fails
        // the check and does not crash it.
        EXPECT_TRUE(morceau.empreinte && morceau.empreinte->size() == 64);
        EXPECT_TRUE(morceau.projet);
    }
    EXPECT_NE(essai->journal().find("ableton : set " + set +
                                    " lu, 2 morceaux dont 2 avec une version live"),
              std::string::npos)
        << essai->journal();
    // The tracks are reached without an appli, so they belong to the whole process and would
    // otherwise remain for later tests.
    ableton::remplacer_morceaux_du_set({});
}

} // namespace
} // namespace velk::essais
