/*
 * Runs envoyer_une_fois against a local test server and checks three things after each pass: the
 * returned IssueEnvoi, the request the server received and the lines left in the queue file. The
 * main rule under test is that a pass removes only what it read at its start, and only once the
 * server has accepted it. The last test runs the repeating task under a hand-moved clock to fix
 * its timing.
 */
#include "service/journal_envoi.hpp"

#include <gtest/gtest.h>

#include "etat/journal_erreurs.hpp"
#include "service/base_signee.hpp"
#include "service/config.hpp"
#include "service/outils_service.hpp"
#include "socle/horloge.hpp"
#include "socle/runtime.hpp"
#include "soutien/executer.hpp"
#include "soutien/serveur_essai.hpp"

namespace velk::journal {
namespace {

using essais_service::AppliService;
using nlohmann::json;
using namespace std::chrono_literals;

std::string ligne(std::string_view texte) {
    return json{{"ligne", std::string(texte)}}.dump();
}

// The hosted database on abc.localhost, a signed-in user, the key known.
struct Envoi : ::testing::Test, essais_service::BaseSignee {
    std::vector<std::string> file() {
        return lire_file_erreurs(*chemin_erreurs(essai.appli)).value();
    }
    void remplir(const std::vector<std::string>& lignes) {
        ecrire_file_erreurs(*chemin_erreurs(essai.appli), lignes);
    }
    IssueEnvoi passe() { return soutien::executer(envoyer_une_fois(essai.appli)); }
    static constexpr const char* RPC = "/rest/v1/rpc/noter_erreurs_bureau";
};

TEST_F(Envoi, GardeLesLignesArriveesPendantLEnvoi) {
    mettre_erreur_en_file(essai.appli, "a : échec");
    mettre_erreur_en_file(essai.appli, "b : erreur");
    // The handler runs while the pass waits for its answer, so these two lines reach the file
    // after the pass has read it.
    base.route("POST", RPC, [this](const auto&, httplib::Response& r) {
        mettre_erreur_en_file(essai.appli, "c : échec pendant l'envoi");
        mettre_erreur_en_file(essai.appli, "a : échec");
        r.set_content("null", "application/json");
    });
    EXPECT_EQ(passe(), IssueEnvoi::envoye);
    // The file holds a, b, c, a when the answer arrives. One a and one b were sent, so the first a
    // and b go and the later a stays behind c.
    EXPECT_EQ(file(),
              (std::vector<std::string>{ligne("c : échec pendant l'envoi"), ligne("a : échec")}));
    ASSERT_EQ(base.requetes().size(), 1U);
    const auto corps = json::parse(base.requetes()[0].corps);
    // The inner braces hold two plain strings, not key and value pairs, so nlohmann builds an
    // array from them.
    EXPECT_EQ(corps, (json{{"p_version", essai.appli.reglages().version},
                           {"p_system", "linux"},
                           {"p_lignes", {"a : échec", "b : erreur"}}}));
}

TEST_F(Envoi, RetireAutantDeCopiesQueLInstantaneEnAvait) {
    // Lines that do not read are not sent, but go with the accepted ones.
    remplir({ligne("x"), ligne("x"), "pas du json", R"({"ligne":3})"});
    // Two copies of x were read and a third arrives during the request, so removing by text alone
    // would lose it. Removing two leaves one.
    base.route("POST", RPC, [this](const auto&, httplib::Response& r) {
        mettre_erreur_en_file(essai.appli, "x");
        r.set_content("[]", "application/json");
    });
    EXPECT_EQ(passe(), IssueEnvoi::envoye);
    EXPECT_EQ(file(), (std::vector<std::string>{ligne("x")}));
    EXPECT_EQ(json::parse(base.requetes()[0].corps)["p_lignes"], (json{"x", "x"}));
}

TEST_F(Envoi, SansRienALireNiSessionNiAccordRienNeSeRetire) {
    // With no readable line there is nothing to send, so the unreadable ones stay until a pass is
    // accepted.
    remplir({"pas du json", R"({"autre":"x"})"});
    EXPECT_EQ(passe(), IssueEnvoi::rien);
    EXPECT_EQ(file().size(), 2U);
    EXPECT_TRUE(base.requetes().empty());

    remplir({ligne("a")});
    base.repondre("POST", RPC, 500, "panne");
    EXPECT_EQ(passe(), IssueEnvoi::refuse);
    EXPECT_EQ(file(), (std::vector<std::string>{ligne("a")}));

    essai.deconnecter();
    // The refused pass already made a request, so the check compares with this count and not with
    // zero.
    const auto requetes = base.requetes().size();
    const auto journal = essai.journal();
    EXPECT_EQ(passe(), IssueEnvoi::sans_contexte);
    EXPECT_EQ(base.requetes().size(), requetes);
    EXPECT_EQ(file(), (std::vector<std::string>{ligne("a")}));
    EXPECT_EQ(essai.journal(), journal);

    // The next pass after signing in sends them.
    essai.connecter(3'000);
    base.repondre("POST", RPC, 200, "");
    EXPECT_EQ(passe(), IssueEnvoi::envoye);
    EXPECT_TRUE(file().empty());
}

TEST(EnvoiSansDossier, NeFaitRien) {
    app::Appli appli(std::nullopt);
    EXPECT_EQ(soutien::executer(envoyer_une_fois(appli)), IssueEnvoi::sans_dossier);
}

TEST(LignesDeLaFile, SeLisentEtSeDecomptent) {
    EXPECT_EQ(lire_ligne(R"({"ligne":"t"})"), "t");
    for (const auto* mauvaise : {"t", R"({"ligne":1})", R"({"autre":"t"})", "", R"(["t"])"}) {
        EXPECT_FALSE(lire_ligne(mauvaise)) << mauvaise;
    }
    // A false result means the line was sent and uses up one count; true means keep it. The single
    // a is therefore dropped once, then kept.
    CompteLignes compte{{"a", 1}, {"b", 0}};
    EXPECT_FALSE(meme_ligne(compte, "a"));
    EXPECT_TRUE(meme_ligne(compte, "a"));
    EXPECT_TRUE(meme_ligne(compte, "b"));
    EXPECT_TRUE(meme_ligne(compte, "c"));
    CompteLignes vide;
    EXPECT_TRUE(meme_ligne(vide, "a"));
}

TEST_F(Envoi, LaTacheEnvoieApresVingtSecondesPuisToutesLesTroisCentsSecondes) {
    // Declared before the runtime, so it is destroyed after it and outlives the tasks that sleep
    // on it.
    socle::horloge::Manuelle manuelle;
    socle::Runtime runtime{essais_service::options_runtime()};
    // A refusal keeps the line queued, which gives the second pass something to send.
    base.repondre("POST", RPC, 500, "");
    mettre_erreur_en_file(essai.appli, "a : échec");
    runtime.lancer(envoyer_erreurs(essai.appli));

    // Time may move only once the task sleeps, or the step would pass before its wait had begun.
    ASSERT_TRUE(manuelle.attendre_dormeurs(1));
    manuelle.avancer(19s);
    ASSERT_TRUE(manuelle.attendre_dormeurs(1));
    EXPECT_TRUE(base.requetes().empty());
    manuelle.avancer(1s);
    ASSERT_TRUE(base.attendre_requetes(1, 10s));
    // The failed pass sleeps 280 s, then 20 s more, before the next one.
    ASSERT_TRUE(manuelle.attendre_dormeurs(1));
    manuelle.avancer(280s);
    ASSERT_TRUE(manuelle.attendre_dormeurs(1));
    // 280 + 19 makes 299 s since the first pass, still one request; the next second completes the
    // 300.
    manuelle.avancer(19s);
    ASSERT_TRUE(manuelle.attendre_dormeurs(1));
    EXPECT_EQ(base.requetes().size(), 1U);
    manuelle.avancer(1s);
    ASSERT_TRUE(base.attendre_requetes(2, 10s));
    ASSERT_TRUE(manuelle.attendre_dormeurs(1));
}

} // namespace
} // namespace velk::journal
