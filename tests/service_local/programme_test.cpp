// The program's own service-access code against the stand-in service: the demo account signs in
// through the site's form, the web view's cookie store gets the cookies the site set, and from
// there the program reads its session, finds the network again and calls the database.

#include <gtest/gtest.h>

#include "noyau/client_http.hpp"
#include "outils_service.hpp"
#include "programme_local.hpp"
#include "service/config.hpp"
#include "service/outils_service.hpp"
#include "service/reseau.hpp"
#include "service/session.hpp"
#include "service/session_valide.hpp"
#include "socle/horloge.hpp"
#include "socle/runtime.hpp"
#include "soutien/dossier_temporaire.hpp"
#include "soutien/executer.hpp"

namespace velk::essais {
namespace {

using namespace std::chrono_literals;

class Programme : public SuiteServiceLocal<Programme> {
protected:
    static void SetUpTestSuite() { demarrer_service({"--demo"}); }

    std::unique_ptr<soutien::AppliEssai> appli() const { return appli_sur(s()); }
    void se_connecter(soutien::AppliEssai& essai) const { connecter_demo(s(), essai); }

    socle::http::ResultatHttp rest(soutien::AppliEssai& essai, const session::Session& session,
                                   const std::string& cle, const std::string& jeton,
                                   const std::string& chemin) const {
        socle::http::Requete requete;
        requete.adresse = config::adresse_rest(essai.appli, session.reference) + chemin;
        requete.entetes = {{"apikey", cle}, {"Authorization", "Bearer " + jeton}};
        return soutien::executer(main::client_http().envoyer(std::move(requete)));
    }
};

TEST_F(Programme, LaSessionDuCompteDeDemoEstLueEtValable) {
    auto essai = appli();
    // Nobody signed in yet.
    EXPECT_FALSE(soutien::executer(session::lire_session(essai->appli)));
    ASSERT_NO_FATAL_FAILURE(se_connecter(*essai));

    const auto session = soutien::executer(session::lire_session(essai->appli));
    ASSERT_TRUE(session);
    EXPECT_EQ(session->courriel, std::string(COURRIEL_DEMO));
    EXPECT_EQ(session->reference, "velklocal");
    EXPECT_GT(session::secondes_restantes(session->jeton), 3'000);
    EXPECT_NE(session->cookies.find("sb-velklocal-auth-token"), std::string::npos);

    const auto valide = soutien::executer(main::session_valide(essai->appli, 30));
    ASSERT_TRUE(valide);
    EXPECT_EQ(valide->jeton, session->jeton);
    EXPECT_EQ(soutien::executer(session::etat_session(essai->appli)),
              (session::EtatSession{true, true, std::string(COURRIEL_DEMO)}));
}

TEST_F(Programme, LaSondeRetrouveLeService) {
    // Before the probe sleeps: its 15 s pass by hand, the request to the stand-in for real.
    socle::horloge::Manuelle manuelle;
    auto essai = appli();
    ASSERT_NO_FATAL_FAILURE(se_connecter(*essai));
    socle::Runtime runtime(essais_service::options_runtime());
    reseau::perdu(essai->appli);
    runtime.lancer(reseau::sonder(essai->appli));

    ASSERT_TRUE(manuelle.attendre_dormeurs(1));
    manuelle.avancer(15s);
    EXPECT_TRUE(essais_service::attendre_que([&] { return reseau::en_ligne(essai->appli); }, 60s))
        << essai->journal();
    // The check after the cut finds the demo session still good; it is counted from before
    // its line until it ends.
    EXPECT_TRUE(essais_service::attendre_que(
        [&] {
            return essai->journal().find("session encore valable après la coupure") !=
                       std::string::npos &&
                   essai->appli.etat<reseau::Reseau>().verifications.load() == 0;
        },
        60s))
        << essai->journal();
    EXPECT_NE(essai->journal().find("réseau revenu après 15 secondes"), std::string::npos);
}

TEST_F(Programme, LaBaseOuvreSesLignesAuJetonDuSiteEtRefuseUnJetonForge) {
    auto essai = appli();
    ASSERT_NO_FATAL_FAILURE(se_connecter(*essai));
    const auto session = soutien::executer(main::session_valide(essai->appli, 30));
    ASSERT_TRUE(session);
    // The public key as the program gets it from the site.
    const auto cle = soutien::executer(config::obtenir_cle(essai->appli, session->reference));
    ASSERT_TRUE(cle) << cle.error();

    const auto projets = rest(*essai, *session, *cle, session->jeton, "/projects?select=title");
    ASSERT_TRUE(projets);
    EXPECT_EQ(projets->statut, 200);
    EXPECT_NE(projets->corps.find("Maquette été"), std::string::npos) << projets->corps;

    auto signature = session->jeton;
    signature.back() = signature.back() == 'A' ? 'B' : 'A';
    // The same signature over claims that say someone else.
    const auto point = session->jeton.find('.');
    const auto autre = session->jeton.substr(0, point + 1) +
                       en_base64url(json{{"sub", "00000000-0000-4000-8000-000000000000"},
                                         {"role", "authenticated"},
                                         {"exp", 9'999'999'999}}
                                        .dump()) +
                       session->jeton.substr(session->jeton.rfind('.'));
    for (const auto& forge : {signature, autre}) {
        SCOPED_TRACE(forge);
        const auto refus = rest(*essai, *session, *cle, forge, "/projects?select=title");
        ASSERT_TRUE(refus);
        EXPECT_EQ(refus->statut, 401);
        EXPECT_EQ(refus->corps.find("Maquette"), std::string::npos);
    }
}

} // namespace
} // namespace velk::essais
