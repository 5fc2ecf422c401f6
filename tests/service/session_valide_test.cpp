#include "service/session_valide.hpp"
#include "service/veiller_session.hpp"

#include <gtest/gtest.h>

#include "outils_service.hpp"

namespace velk {
namespace {

using namespace essais_service;
using socle::horloge::Manuelle;

const auto DEPART = std::chrono::sys_days{std::chrono::year{2024} / 3 / 1};
constexpr std::string_view LIGNE_RECHARGEMENT =
    "jeton périmé : la page est rechargée pour le renouveler";

std::size_t occurrences(const std::string& texte, std::string_view motif) {
    std::size_t n = 0;
    for (auto p = texte.find(motif); p != std::string::npos; p = texte.find(motif, p + 1)) {
        ++n;
    }
    return n;
}

struct Attente {
    std::optional<session::Session> session;
    int pauses = 0; // waits of 0.5 s
};

// Runs one call under hand-moved time, half a second per poll.
Attente attendre(Manuelle& manuelle, socle::Runtime& runtime, AppliService& essai,
                 std::int64_t secondes, const std::function<void(int)>& avant_pas = {}) {
    auto f = demarrer(runtime, main::session_valide(essai.appli, secondes));
    Attente a;
    a.pauses = conduire(
        manuelle, [&] { return pret(f); }, 500ms, 1, avant_pas);
    EXPECT_GE(a.pauses, 0) << "la tâche ne s'est ni endormie ni terminée";
    if (pret(f)) {
        a.session = f.get();
    }
    return a;
}

struct SessionValide : ::testing::Test {
    Manuelle manuelle{DEPART};
    AppliService essai;
    socle::Runtime runtime{options_runtime()};
};

TEST_F(SessionValide, RendSurLeChampUnJetonAssezLong) {
    struct Cas {
        std::int64_t restantes;
        std::int64_t secondes;
    };
    // 200 s for 30 asked; 100 s for 120 asked (91 s or more is never waited for).
    for (const auto& c : {Cas{200, 30}, Cas{100, 120}, Cas{3'000, 3'300}}) {
        essai.connecter(c.restantes);
        const auto a = attendre(manuelle, runtime, essai, c.secondes);
        ASSERT_TRUE(a.session) << c.restantes;
        EXPECT_EQ(a.pauses, 0) << c.restantes;
    }
    EXPECT_EQ(essai.rechargements(), 0);
    EXPECT_EQ(essai.journal().find(LIGNE_RECHARGEMENT), std::string::npos);
}

TEST_F(SessionValide, SansUtilisateurOuSansFenetreNeRendRienSansAttendre) {
    auto a = attendre(manuelle, runtime, essai, 30);
    EXPECT_FALSE(a.session);
    EXPECT_EQ(a.pauses, 0);

    essai.connecter(20);
    (void)essai.coquille.detruire(acces::FENETRE_PRINCIPALE);
    a = attendre(manuelle, runtime, essai, 30);
    EXPECT_FALSE(a.session);
    EXPECT_EQ(a.pauses, 0);
}

TEST_F(SessionValide, RechargeLaPagePuisAttendLeJetonRenouvele) {
    essai.connecter(80);
    const auto avant = session::session_des_cookies(essai.coquille.cookies(), HOTE)->jeton;
    // The site renews the token in the page a few polls after the reload.
    const auto a = attendre(manuelle, runtime, essai, 120, [&](int pas) {
        if (pas == 6) {
            essai.connecter(3'600);
        }
    });
    ASSERT_TRUE(a.session);
    EXPECT_NE(a.session->jeton, avant);
    EXPECT_EQ(a.pauses, 6);
    EXPECT_EQ(essai.rechargements(), 1);
    EXPECT_EQ(occurrences(essai.journal(), LIGNE_RECHARGEMENT), 1U);
}

TEST_F(SessionValide, QuarantePausesPuisUneDerniereLectureAPlusDeTrenteSecondes) {
    // 70 s left: nothing better comes in 20 s, and the last read still finds 50 s.
    essai.connecter(70);
    auto a = attendre(manuelle, runtime, essai, 120);
    EXPECT_EQ(a.pauses, 40);
    ASSERT_TRUE(a.session);
    EXPECT_EQ(session::secondes_restantes(a.session->jeton), 50);

    // 45 s left: the last read finds 25 s.
    essai.connecter(45);
    a = attendre(manuelle, runtime, essai, 120);
    EXPECT_EQ(a.pauses, 40);
    EXPECT_FALSE(a.session);
}

TEST_F(SessionValide, NeRechargePasSousLesYeuxDeLUtilisateur) {
    essai.regler_focus(true);
    essai.connecter(20);
    const auto a = attendre(manuelle, runtime, essai, 30);
    EXPECT_EQ(a.pauses, 40);
    EXPECT_FALSE(a.session);
    EXPECT_EQ(essai.rechargements(), 0);

    // A focus question that fails counts as no focus.
    essai.coquille.echouer("a_le_focus");
    essai.connecter(80);
    (void)attendre(manuelle, runtime, essai, 120);
    EXPECT_EQ(essai.rechargements(), 1);
}

TEST_F(SessionValide, RechargeAuPlusUneFoisParMinute) {
    // Each call polls 20 s. The first reloads at t = 0 s.
    essai.connecter(80);
    (void)attendre(manuelle, runtime, essai, 120);
    EXPECT_EQ(essai.rechargements(), 1);

    // At t = 60 s exactly, the last reload still counts as recent.
    manuelle.avancer(40s);
    essai.connecter(80);
    (void)attendre(manuelle, runtime, essai, 120);
    EXPECT_EQ(essai.rechargements(), 1);

    // At t = 80 s it is a minute old.
    essai.connecter(80);
    (void)attendre(manuelle, runtime, essai, 120);
    EXPECT_EQ(essai.rechargements(), 2);

    // Above 90 s left there is no reload, however close the caller's need.
    manuelle.avancer(120s);
    essai.connecter(91);
    (void)attendre(manuelle, runtime, essai, 300);
    EXPECT_EQ(essai.rechargements(), 2);
}

TEST_F(SessionValide, PlusieursAppelantsEnMemeTempsNeRechargentQuUneFois) {
    essai.connecter(80);
    auto a = demarrer(runtime, main::session_valide(essai.appli, 120));
    auto b = demarrer(runtime, main::session_valide(essai.appli, 120));
    const auto pas = conduire(
        manuelle, [&] { return pret(a) && pret(b); }, 500ms, 2);
    EXPECT_EQ(pas, 40);
    ASSERT_TRUE(pret(a) && pret(b));
    EXPECT_TRUE(a.get());
    EXPECT_TRUE(b.get());
    EXPECT_EQ(essai.rechargements(), 1);
}

struct VeilleSession : ::testing::Test {
    Manuelle manuelle{DEPART};
    AppliService essai;
    socle::Runtime runtime{options_runtime()};

    // Lets the watcher check again `fois` times.
    void laisser_veiller(int fois = 1) {
        for (int i = 0; i < fois; ++i) {
            ASSERT_TRUE(manuelle.attendre_dormeurs(1));
            manuelle.avancer(2s);
        }
        ASSERT_TRUE(manuelle.attendre_dormeurs(1));
    }
    std::vector<std::string> charges() const {
        std::vector<std::string> r;
        for (const auto& e : essai.evenements(session::EVENEMENT_SESSION)) {
            r.push_back(e.charge);
        }
        return r;
    }
};

TEST_F(VeilleSession, DitChaqueChangementDIdentiteUneFois) {
    essai.connecter(40, "ana@velk.test");
    runtime.lancer(main::veiller_session(essai.appli));
    laisser_veiller(0);
    // The first line says how long after the start it came.
    EXPECT_EQ(occurrences(essai.journal(), "session ouverte ("), 1U);
    EXPECT_NE(essai.journal().find(" s après le lancement)"), std::string::npos);
    EXPECT_EQ(charges(),
              (std::vector<std::string>{
                  R"({"connecte":true,"jeton_valide":true,"courriel":"ana@velk.test"})"}));

    // Nothing changes for 8 s: nothing is said.
    laisser_veiller(4);
    EXPECT_EQ(charges().size(), 1U);

    // 30 s left: the token no longer counts as valid.
    laisser_veiller(1);
    EXPECT_EQ(occurrences(essai.journal(), "session ouverte"), 2U);
    ASSERT_EQ(charges().size(), 2U);
    EXPECT_EQ(charges()[1], R"({"connecte":true,"jeton_valide":false,"courriel":"ana@velk.test"})");

    // Renewed, then signed out.
    essai.connecter(3'600, "ana@velk.test");
    laisser_veiller(1);
    essai.deconnecter();
    laisser_veiller(1);
    EXPECT_EQ(occurrences(essai.journal(), "session ouverte"), 3U);
    EXPECT_EQ(occurrences(essai.journal(), "session absente"), 1U);
    EXPECT_EQ(occurrences(essai.journal(), "après le lancement"), 1U);
    ASSERT_EQ(charges().size(), 4U);
    EXPECT_EQ(charges()[3], R"({"connecte":false,"jeton_valide":false,"courriel":null})");
}

TEST_F(VeilleSession, SansSessionAuDepartNeDitRienJusquALaConnexion) {
    constexpr std::string_view PAS_DE_SESSION =
        "pas de session : connecte-toi dans la fenêtre VELK (lance VELK avec un affichage)";
    runtime.lancer(main::veiller_session(essai.appli));
    laisser_veiller(2);
    EXPECT_TRUE(charges().empty());
    EXPECT_EQ(essai.journal().find("session absente"), std::string::npos);
    // Without a window (this shell draws no page) nobody can sign in here: said once, then
    // again each hour while no session comes.
    EXPECT_EQ(occurrences(essai.journal(), PAS_DE_SESSION), 1U);
    laisser_veiller(1'797);
    EXPECT_EQ(occurrences(essai.journal(), PAS_DE_SESSION), 1U);
    laisser_veiller(1);
    EXPECT_EQ(occurrences(essai.journal(), PAS_DE_SESSION), 2U);

    // A session without the user's e-mail.
    essai.coquille.ajouter_cookie(
        cookie("sb-abc-auth-token",
               "base64-" + base64_url(nlohmann::json{{"access_token", jeton_pour(600)}}.dump())));
    laisser_veiller(1);
    EXPECT_NE(essai.journal().find("session ouverte ("), std::string::npos);
    EXPECT_EQ(charges(), (std::vector<std::string>{
                             R"({"connecte":true,"jeton_valide":true,"courriel":null})"}));
    EXPECT_EQ(main::cle_identite(
                  session::etat_de(session::session_des_cookies(essai.coquille.cookies(), HOTE))),
              "connecté|true");
}

} // namespace
} // namespace velk
