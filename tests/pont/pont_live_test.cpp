/*
 * Checks the two live routes of the bridge: loading a set from the service and passing orders on
 * to Ableton. Loading asks for the set's lines, then for versions, files and starred sessions, and
 * merges them into one list kept by the ableton module. Orders are read strictly, then refused or
 * queued depending on whether something is listening. That list, the listening flag and the queue
 * are shared by the whole process, so the fixture resets them after each test.
 */
#include <gtest/gtest.h>

#include "app/entree_pont.hpp"
#include "live/ableton.hpp"
#include "pont/outils_pont.hpp"
#include "service/base_signee.hpp"
#include "soutien/textes_essai.hpp"

namespace velk::pont {
namespace {

using nlohmann::json;

const std::string SET = "5e7a0c1d-2b3c-4d5e-8f90-a1b2c3d4e5f6";
const std::string M1 = "00000000-0000-4000-8000-000000000001";
const std::string M2 = "00000000-0000-4000-8000-000000000002";
const std::string M5 = "00000000-0000-4000-8000-000000000005";
const std::string V1 = "00000000-0000-4000-8000-0000000000a1";
const std::string V2 = "00000000-0000-4000-8000-0000000000a2";

// The bridge of an application signed in to a hosted database on 127.0.0.1.
struct PontLive : ::testing::Test, essais_service::BaseSignee {
    PontLive() : BaseSignee("cle") {
        essai.coquille.sur_schema(
            "velk-bureau", [this](plateforme::RequeteSchema r, plateforme::Repondeur rep) {
                main::sur_requete_pont(essai.appli, std::move(r), std::move(rep));
            });
    }
    // None of these belongs to the application of the test, so they would carry over to the next
    // one. The pending orders are read out for that effect and the result is dropped.
    ~PontLive() override {
        ableton::remplacer_morceaux_du_set({});
        ableton::ecoute_active().store(false);
        (void)ableton::ordres_en_attente();
    }

    // If no answer comes within 20 seconds the failure is recorded and an empty response returned,
    // so the caller's own checks still run.
    plateforme::ReponseSchema envoyer(std::string methode, std::string chemin,
                                      std::string corps = {}) {
        auto r = essais_pont::demande(std::move(methode), "velk-bureau://localhost" + chemin,
                                      "https://velk.test", std::move(corps));
        auto f = essai.coquille.injecter_requete(std::move(r));
        if (f.wait_for(std::chrono::seconds(20)) != std::future_status::ready) {
            ADD_FAILURE() << "pas de réponse";
            return {};
        }
        auto reponse = f.get();
        return reponse ? *reponse : plateforme::ReponseSchema{};
    }
    static std::string corps(const plateforme::ReponseSchema& r) {
        return {r.corps.begin(), r.corps.end()};
    }
    void set_du_service(json lignes) {
        base.repondre("POST", "/rest/v1/rpc/scene_le_set", 200, lignes.dump());
    }
    // Keeps the order in which the requests were made, so at(0) is the first one sent to that
    // path.
    std::vector<std::string> requetes(std::string_view chemin) const {
        std::vector<std::string> r;
        for (const auto& q : base.requetes()) {
            if (q.chemin == chemin) {
                r.push_back(q.requete);
            }
        }
        return r;
    }
};

TEST_F(PontLive, UnSetLuCompleteSesMorceaux) {
    // Three of the five lines are kept. L3 has no piece and L4 has an unreadable one, so both are
    // dropped. L5 stays because its piece is valid, but its version identifier is not and is
    // ignored.
    set_du_service({{"lignes",
                     {{{"id", "L1"}, {"morceauId", M1}, {"titre", "Un"}, {"version", {{"id", V1}}}},
                      {{"id", "L2"}, {"morceauId", M2}, {"version", {{"id", V2}}}},
                      {{"id", "L3"}, {"titre", "sans morceau"}},
                      {{"id", "L4"}, {"morceauId", "a),id.neq.(b"}},
                      {{"id", "L5"}, {"morceauId", M5}, {"version", {{"id", "x),or(y"}}}}}}});
    // The rows come out of order on purpose. For V1 the highest number wins, 5 over 3, which gives
    // "B". For V2 the highest has an empty fingerprint, so the result is no fingerprint and not
    // the older "C".
    base.repondre("GET", "/rest/v1/file_versions", 200,
                  json::array({{{"file_id", V1}, {"version_no", 3}, {"empreinte", "A"}},
                               {{"file_id", V1}, {"version_no", 5}, {"empreinte", "B"}},
                               {{"file_id", V2}, {"version_no", 5}, {"empreinte", ""}},
                               {{"file_id", V2}, {"version_no", 3}, {"empreinte", "C"}}})
                      .dump());
    base.repondre(
        "GET", "/rest/v1/files", 200,
        json::array({{{"id", V1}, {"project_id", "P1"}}, {{"id", V2}, {"project_id", "P2"}}})
            .dump());
    base.repondre("GET", "/rest/v1/sessions_en_etoile", 200,
                  json::array({{{"cle", M1}, {"file_id", "S1"}}}).dump());

    const auto r = envoyer("GET", "/live/set/" + SET);
    EXPECT_EQ(r.statut, 200);
    EXPECT_EQ(corps(r), R"({"morceaux":3})");
    EXPECT_EQ(ableton::morceaux_du_set(),
              (std::vector<ableton::MorceauSet>{
                  {"L1", M1, "Un", "B", "P1", "S1"},
                  {"L2", M2, "", std::nullopt, "P2", std::nullopt},
                  {"L5", M5, "", std::nullopt, std::nullopt, std::nullopt}}));
    // One live version out of three pieces: M1 alone has a starred session in the planted rows.
    EXPECT_EQ(soutien::occurrences(essai.journal(), "ableton : set " + SET +
                                                        " lu, 3 morceaux dont 1 avec une version "
                                                        "live"),
              1U);
    EXPECT_EQ(json::parse(base.requetes().at(0).corps), (json{{"p_set", SET}}));
    // The filter in its percent-encoded form, with the two valid versions and without the one from
    // L5.
    const auto parmi = "in.%28" + V1 + "%2C" + V2 + "%29";
    EXPECT_EQ(requetes("/rest/v1/file_versions").at(0),
              "select=file_id%2Cversion_no%2Cempreinte&file_id=" + parmi +
                  "&order=id&limit=1000&offset=0");
    // The stars are looked up by piece, so M5 is asked for although its version was ignored.
    EXPECT_EQ(requetes("/rest/v1/sessions_en_etoile").at(0),
              "select=cle%2Cfile_id&sorte=eq.live&cle=in.%28" + M1 + "%2C" + M2 + "%2C" + M5 +
                  "%29");
    // The fragments planted in L4 and L5 must not reach any query, whichever table it is for.
    for (const auto& q : base.requetes()) {
        EXPECT_EQ(q.requete.find("neq"), std::string::npos) << q.requete;
        EXPECT_EQ(q.requete.find("or%28"), std::string::npos) << q.requete;
    }
}

TEST_F(PontLive, CeQuiManqueOuEchoue) {
    // Without "lignes": an empty set, and the stars' failure would not matter anyway.
    ableton::remplacer_morceaux_du_set({{"L", "M", "T", {}, {}, {}}});
    set_du_service({{"autre", 1}});
    auto r = envoyer("GET", "/live/set/" + SET);
    EXPECT_EQ(corps(r), R"({"morceaux":0})");
    EXPECT_TRUE(ableton::morceaux_du_set().empty());
    EXPECT_EQ(soutien::occurrences(essai.journal(), " lu, 0 morceaux dont 0 avec une version live"),
              1U);

    // A failing star lookup still loads the set.
    set_du_service({{"lignes", {{{"id", "L1"}, {"morceauId", M1}, {"titre", "Un"}}}}});
    base.repondre("GET", "/rest/v1/sessions_en_etoile", 500, "panne");
    r = envoyer("GET", "/live/set/" + SET);
    EXPECT_EQ(r.statut, 200);
    EXPECT_EQ(ableton::morceaux_du_set().size(), 1U);

    // A failing versions lookup, then the user signed out: 502, the list kept.
    set_du_service({{"lignes", {{{"id", "L2"}, {"morceauId", M2}, {"version", {{"id", V1}}}}}}});
    base.repondre("GET", "/rest/v1/file_versions", 500, "panne");
    r = envoyer("GET", "/live/set/" + SET);
    EXPECT_EQ(r.statut, 502);
    EXPECT_EQ(ableton::morceaux_du_set().at(0).ligne, "L1");
    essai.deconnecter();
    r = envoyer("GET", "/live/set/" + SET);
    EXPECT_EQ(r.statut, 502);
    EXPECT_EQ(json::parse(corps(r))["erreur"],
              "session expirée : reconnecte-toi dans la fenêtre VELK");
    EXPECT_EQ(ableton::morceaux_du_set().at(0).ligne, "L1");
}

// An order passes three checks in turn: its shape, its name, then whether something is listening.
TEST_F(PontLive, UnOrdreIlliblePuisRefuseOuMisEnFile) {
    const std::string illisible =
        R"({"erreur":"Corps illisible : { action, morceau?, position_s? } attendu."})";
    // A missing or wrongly typed field, a key given twice even inside "morceau", and text after
    // the object all get the same answer. Here the status is 409, where the settings route gives
    // 400.
    for (const char* c :
         {R"({"position_s": 12})", "", "[]", R"({"action":"pause","action":"lecture"})",
          R"({"action":1})", R"({"action":"lancer","position_s":"12"})",
          R"({"action":"lancer","morceau":{"id":3}})",
          R"({"action":"lancer","morceau":{"titre":"a","titre":"b"}})",
          R"({"action":"lancer","morceau":[]})", R"({"action":"lancer"} x)"}) {
        const auto r = envoyer("POST", "/live/commande", c);
        EXPECT_EQ(r.statut, 409) << c;
        EXPECT_EQ(corps(r), illisible) << c;
    }
    // Nothing is listening yet, but the complaint is about the name, so that check comes first.
    auto r = envoyer("POST", "/live/commande", R"({"action":"stop"})");
    EXPECT_EQ(corps(r), R"({"erreur":"ordre inconnu : stop"})");
    // The unknown key does not make the body unreadable: the order gets as far as the listening
    // check.
    r = envoyer("POST", "/live/commande", R"({"action":"pause","autre":[1,{}]})");
    EXPECT_EQ(r.statut, 409);
    EXPECT_EQ(json::parse(corps(r))["erreur"], ableton::LIVE_PAS_ECOUTE);

    ableton::ecoute_active().store(true);
    // A null identifier counts as absent, and the piece is then designated by its title alone.
    r = envoyer("POST", "/live/commande",
                R"({"action":"position","morceau":{"id":null,"titre":"Un"},"position_s":1.5})");
    EXPECT_EQ(r.statut, 202);
    EXPECT_EQ(corps(r), R"({"ok":true})");
    // The queue holds this one order, so none of those refused above was queued.
    EXPECT_EQ(ableton::ordres_en_attente(),
              (std::vector<ableton::Commande>{{"position", 1.5, ableton::Cible{{}, "Un"}}}));
}

} // namespace
} // namespace velk::pont
