// Edit locks against the stand-in service: the program's take, its renewals and give-backs, and a
// lock handed to another computer, seen by the lock task and by the site's project list.

#include <gtest/gtest.h>

#include <future>

#include "etat/registre.hpp"
#include "ouvrir/verrou.hpp"
#include "programme_local.hpp"
#include "socle/horloge.hpp"
#include "socle/runtime.hpp"
#include "soutien/attendre.hpp"
#include "soutien/executer.hpp"

namespace velk::essais {
namespace {

using namespace std::chrono_literals;

// The computers holding a lock, by project, as the service's control route lists them.
std::map<std::string, std::string> appareils(const ServiceLocal& s) {
    std::map<std::string, std::string> r;
    for (const auto& v : s.controle("GET", "verrous")) {
        r[v["projet"]] =
            v["appareil"].get<std::string>() + " / " + v["logiciel"].get<std::string>();
    }
    return r;
}

std::string page_des_projets(const ServiceLocal& s, const std::string& courriel) {
    const auto connexion = s.envoyer({"POST",
                                      s.site("/login"),
                                      {"Content-Type: application/x-www-form-urlencoded"},
                                      "email=" + encoder(courriel) + "&mot_de_passe=secret-123",
                                      std::nullopt});
    return s.get(s.site("/app/projects"), {en_cookie(connexion.cookies())}).corps;
}

TEST(VerrousServiceLocal, PriseRenouvellementRetourEtVerrouReprisAilleurs) {
    soutien::DossierTemporaire dossier;
    ServiceLocal service(dossier.chemin() / "donnees");
    const auto compte = nouveau_compte(service, "verrous@velk.test");
    const auto rendu = nouveau_projet(service, compte, "Rendu");
    const auto garde = nouveau_projet(service, compte, "Gardé");

    socle::horloge::Manuelle manuelle;
    auto essai = appli_sur(service);
    ASSERT_NO_FATAL_FAILURE(connecter(service, *essai, "verrous@velk.test"));
    registre::Registre r;
    r.projets["/musique/Gardé"] = garde;
    essai->dossier.ecrire("dossier.json", registre::encoder(r));

    // Both taken as the bridge takes them when it opens a project.
    const auto poste = verrou::nom_du_poste();
    for (const auto& projet : {rendu, garde}) {
        EXPECT_EQ(soutien::executer(verrou::prendre(essai->appli, projet, "Ableton Live")),
                  verrou::IssueVerrou(verrou::Pris{}))
            << essai->journal();
    }
    EXPECT_EQ(appareils(service),
              (std::map<std::string, std::string>{{rendu, poste + " / Ableton Live"},
                                                  {garde, poste + " / Ableton Live"}}));
    EXPECT_NE(page_des_projets(service, "verrous@velk.test")
                  .find("Ouvert sur " + poste + " dans Ableton Live"),
              std::string::npos);

    // Live keeps "Gardé" open; "Rendu" is closed.
    socle::Runtime::Options o;
    o.nom = "essai-verrous";
    socle::Runtime runtime(o);
    runtime.lancer(verrou::suivre_verrous(
        essai->appli, [] { return live::DocumentLive(live::Ouvert{"/musique/Gardé/Gardé.als"}); }));
    int ecoule = 0;
    const auto jusqu_a = [&](int secondes) {
        while (ecoule < secondes) {
            ASSERT_TRUE(manuelle.attendre_dormeurs(1, 60s));
            manuelle.avancer(30s);
            ecoule += 30;
            ASSERT_TRUE(manuelle.attendre_dormeurs(1, 60s)) << ecoule;
        }
    };

    // Renewed at 120 s and 240 s; then the other computer takes "Gardé" over.
    ASSERT_NO_FATAL_FAILURE(jusqu_a(270));
    EXPECT_EQ(appareils(service).size(), 2U) << essai->journal();
    service.controle("POST", "verrous",
                     {{"projet", garde}, {"appareil", "Studio B"}, {"logiciel", "Cubase"}});

    // "Rendu" goes back 300 s after its take; the renewal at 360 s learns that "Gardé" is held
    // elsewhere.
    ASSERT_NO_FATAL_FAILURE(jusqu_a(300));
    EXPECT_EQ(appareils(service),
              (std::map<std::string, std::string>{{garde, "Studio B / Cubase"}}));
    EXPECT_NE(essai->journal().find("verrou : rendu pour " + rendu), std::string::npos);
    EXPECT_FALSE(verrou::repris_ailleurs(garde));
    ASSERT_NO_FATAL_FAILURE(jusqu_a(360));
    EXPECT_TRUE(verrou::repris_ailleurs(garde));
    EXPECT_FALSE(verrou::tenu(garde));
    EXPECT_NE(essai->journal().find("verrou : perdu pour " + garde +
                                    " (repris ailleurs) ; la suite monte en copie"),
              std::string::npos)
        << essai->journal();
    EXPECT_NE(
        page_des_projets(service, "verrous@velk.test").find("Ouvert sur Studio B dans Cubase"),
        std::string::npos);

    // A take from here now meets the other computer.
    const auto issue = soutien::executer(verrou::prendre(essai->appli, garde, "Ableton Live"));
    ASSERT_TRUE(std::holds_alternative<verrou::Ailleurs>(issue));
    EXPECT_EQ(std::get<verrou::Ailleurs>(issue).par, "Studio B");
    EXPECT_EQ(std::get<verrou::Ailleurs>(issue).logiciel, "Cubase");
    verrou::noter_repris_ailleurs(garde, false);
}

TEST(VerrousServiceLocal, UnVerrouReprisPendantSonRetourEstGarde) {
    soutien::DossierTemporaire dossier;
    ServiceLocal service(dossier.chemin() / "donnees");
    const auto compte = nouveau_compte(service, "retour@velk.test");
    const auto projet = nouveau_projet(service, compte, "Repris");

    socle::horloge::Manuelle manuelle;
    auto essai = appli_sur(service);
    ASSERT_NO_FATAL_FAILURE(connecter(service, *essai, "retour@velk.test"));
    ASSERT_EQ(soutien::executer(verrou::prendre(essai->appli, projet, "Ableton Live")),
              verrou::IssueVerrou(verrou::Pris{}))
        << essai->journal();

    // Live runs nothing: the lock goes back in the round of 300 s.
    socle::Runtime::Options o;
    o.nom = "essai-retour";
    socle::Runtime runtime(o);
    runtime.lancer(verrou::suivre_verrous(essai->appli, [] { return live::DocumentLive(); }));
    for (int ecoule = 0; ecoule < 270; ecoule += 30) {
        ASSERT_TRUE(manuelle.attendre_dormeurs(1, 60s));
        manuelle.avancer(30s);
    }
    ASSERT_TRUE(manuelle.attendre_dormeurs(1, 60s));
    ASSERT_EQ(appareils(service).size(), 1U) << essai->journal();

    // The give-back is held at the service; the project opens again meanwhile.
    service.controle("PUT", "pannes",
                     {{"bloquer", {{"route", "/api/lock/"}, {"fois", 1}, {"secondes", 3}}}});
    manuelle.avancer(30s);
    ASSERT_TRUE(soutien::attendre_que(
        [&] { return service.controle("GET", "pannes")["bloquer"]["fois"] == 0; }));
    auto reprise = std::async(std::launch::async, [&] {
        return soutien::executer(verrou::prendre(essai->appli, projet, "Ableton Live"));
    });
    ASSERT_EQ(reprise.wait_for(30s), std::future_status::ready);
    EXPECT_EQ(reprise.get(), verrou::IssueVerrou(verrou::Pris{})) << essai->journal();
    ASSERT_TRUE(manuelle.attendre_dormeurs(1, 60s));

    EXPECT_NE(essai->journal().find("verrou : rendu pour " + projet), std::string::npos)
        << essai->journal();
    EXPECT_EQ(appareils(service), (std::map<std::string, std::string>{
                                      {projet, verrou::nom_du_poste() + " / Ableton Live"}}))
        << service.journal();
    EXPECT_TRUE(verrou::tenu(projet));
    verrou::noter_tenu(projet, false);
}

} // namespace
} // namespace velk::essais
