/*
 * Checks the JSON state built for the web page from what is known of Live, then its delivery to
 * the page. Small builders freeze an EcouteLive at a beat; morceau_en_cours picks the song from
 * the cue points or the playing scene, and etat_pour_la_page turns both into positions, count-in
 * and section. The last tests push a state through envoyer_a_la_page and look at the scripts each
 * window of the test shell received.
 */
#include "live/ableton.hpp"

#include <gtest/gtest.h>

#include "etat/json.hpp"
#include "soutien/appli_essai.hpp"

namespace velk::ableton {
namespace {

namespace horloge = socle::horloge;
using nlohmann::json;
using namespace std::chrono_literals;

// Live frozen at `p` beats: the hand-moved clock stands still, so the estimate is `temps`.
EcouteLive a_la_position(double p) {
    EcouteLive e;
    e.tempo = 120;
    e.lecture = true;
    e.temps = p;
    // Dated now, so no time has elapsed and the estimate adds nothing to the position although
    // playback is on.
    e.maj_temps = horloge::maintenant();
    return e;
}

// The place where playback started decides who owns the count-in. Started at 32, "Chanson" is
// current at once with negative beats; started at 0, "Intro" stays current until beat 44, after
// the 12 beats of count-in.
EcouteLive arrangement(double p, std::optional<double> depart) {
    auto e = a_la_position(p);
    e.reperes = {{"Intro", 0}, {"Chanson", 32}};
    e.depart = depart;
    return e;
}

EcouteLive section(double p) {
    auto e = a_la_position(p);
    e.reperes = {{"Chanson", 0}, {"Chanson \xC2\xB7 Refrain", 64}};
    e.depart = 64;
    return e;
}

// A bar lasts n × 4 / d beats, so 6/8 makes 3 beats and the three bars of count-in end at beat 9.
EcouteLive mesure(double p, std::int32_t n, std::int32_t d) {
    auto e = a_la_position(p);
    e.reperes = {{"Intro", 0}};
    e.numerateur = n;
    e.denominateur = d;
    return e;
}

EcouteLive scene(double p, std::string nom = "Chanson") {
    auto e = a_la_position(p);
    // A track at slot 2 makes the scene the source. The scene name comes first in the names and
    // the clip's "Basse" after it.
    e.pistes = {{0, -1}, {1, 2}};
    e.noms = std::vector<std::string>{nom, "Basse"};
    e.fichier = "/sons/basse.wav";
    e.genre = "scene";
    e.debut = 100; // a launch at 100.4, rounded
    e.index = 2;
    return e;
}

struct Cas {
    const char* nom;
    EcouteLive ecoute;
    // The record's members that the case is about, each compared as JSON text.
    const char* attendu;
};

TEST(EtatPourLaPage, ChansonCompteEtPosition) {
    const horloge::Manuelle manuelle;
    // At 120 BPM the 28 beats of "Intro" are 14 s. Before a song, 7.5 beats left show 4 and 1.5
    // show 1; a section instead counts its last four beats one by one. For a scene, "temps" runs
    // from the launch while position_s is 0 only after the count-in: at 112 they are 12 beats and
    // 0 s. A pause has neither count nor position.
    const Cas cas[] = {
        {"Intro à 40", arrangement(40, 0),
         R"({"decompte":null,"envoyeLe":5,"lecture":true,"mesure":"4/4","morceau":null,)"
         R"("origine":"live","position_s":14.0,"section":null,)"
         R"("source":{"genre":"repere","index":0,"nom":"Intro"},"tempo":120.0,"temps":28.0,)"
         R"("type":"position","v":1})"},
        {"Chanson à 44", arrangement(44, 0),
         R"({"position_s":0.0,"source":{"genre":"repere","index":1,"nom":"Chanson"},"temps":0.0})"},
        {"départ à 32, p 33", arrangement(33, 32),
         R"({"decompte":null,"position_s":-5.5,"source":{"genre":"repere","index":1,)"
         R"("nom":"Chanson"},"temps":-11.0})"},
        {"départ à 32, p 36.5", arrangement(36.5, 32), R"({"decompte":4,"temps":-7.5})"},
        {"départ à 32, p 42.5", arrangement(42.5, 32), R"({"decompte":1,"temps":-1.5})"},
        {"départ à 32, p 43.9995", arrangement(43.9995, 32), R"({"decompte":null})"},
        {"section à 64", section(64),
         R"({"decompte":4,"position_s":null,"section":{"morceau":"Chanson","nom":"Refrain"},)"
         R"("temps":-4.0})"},
        {"section à 65", section(65), R"({"decompte":3})"},
        {"section à 67.5", section(67.5), R"({"decompte":1})"},
        {"6/8 avant la fin du décompte", mesure(8.9, 6, 8),
         R"({"mesure":"6/8","source":null,"temps":8.9,"position_s":null})"},
        {"6/8 au bout de trois mesures", mesure(9, 6, 8),
         R"({"source":{"genre":"repere","index":0,"nom":"Intro"},"temps":0.0})"},
        {"0/4 compte pour 1/4", mesure(3, 0, 4), R"({"mesure":"1/4","temps":0.0})"},
        {"scène avant son début", scene(99),
         R"({"decompte":null,"source":{"genre":"scene","index":2,"nom":"Chanson"},"temps":0.0})"},
        {"scène à 104", scene(104), R"({"decompte":4,"temps":4.0,"position_s":-4.0})"},
        {"scène à 111.5", scene(111.5), R"({"decompte":1})"},
        {"scène à 112", scene(112), R"({"decompte":null,"position_s":0.0,"temps":12.0})"},
        {"Pause", scene(104, "Pause"), R"({"decompte":null,"position_s":null})"},
        {"aucun morceau", a_la_position(7.5),
         R"({"decompte":null,"position_s":null,"section":null,"source":null,"temps":7.5})"},
    };
    for (const auto& c : cas) {
        SCOPED_TRACE(c.nom);
        const auto etat = etat_pour_la_page(c.ecoute, morceau_en_cours(c.ecoute), "position", 5);
        const auto attendu = json::parse(c.attendu);
        // A case listing all 13 members is compared whole, which also catches an extra member.
        // Object keys are dumped in sorted order, so the text is stable.
        if (attendu.size() == 13) {
            EXPECT_EQ(etat.dump(), attendu.dump());
        }
        for (const auto& [cle, valeur] : attendu.items()) {
            // Comparing text tells 0.0 from 0, which a comparison of JSON values would treat as
            // equal.
            EXPECT_EQ(etat.at(cle).dump(), valeur.dump()) << cle;
        }
    }
}

TEST(EtatPourLaPage, MorceauReconnuEtOrigineDuSite) {
    horloge::Manuelle manuelle;
    auto e = arrangement(44, 0);
    e.morceau = MorceauReconnu{"m1", "l1", "nom"};
    e.origine_site_jusqua = horloge::maintenant() + 2s;
    e.lecture = false; // the position stays put whatever the tempo
    // JSON has no infinity, so the tempo is written as null.
    e.tempo = std::numeric_limits<double>::infinity();
    const auto etat = etat_pour_la_page(e, morceau_en_cours(e), "arret", 0);
    EXPECT_EQ(etat["morceau"].dump(), R"({"id":"m1","ligne":"l1","par":"nom"})");
    EXPECT_EQ(etat["origine"], "velk");
    EXPECT_EQ(etat["tempo"].dump(), "null");
    EXPECT_EQ(etat["type"], "arret");
    // The clock now stands exactly on the limit, and the origin is "live" again: the limit itself
    // is excluded.
    manuelle.avancer(2s);
    EXPECT_EQ(etat_pour_la_page(e, morceau_en_cours(e), "arret", 0)["origine"], "live");
}

TEST(MorceauEnCours, ScenesSansPisteQuiJoueRestentALArrangement) {
    const horloge::Manuelle manuelle;
    auto e = scene(104);
    // The scene names are still there, but with every track at -1 they no longer count and the cue
    // point wins.
    e.pistes = {{0, -1}};
    e.reperes = {{"Intro", 0}};
    const auto m = morceau_en_cours(e);
    ASSERT_TRUE(m);
    EXPECT_EQ(m->genre, "repere");
    // The base name is in lower case and stops at the comma, which drops the version and the
    // section together.
    EXPECT_EQ(base_du_nom("Mon titre, version longue \xC2\xB7 Refrain"), "mon titre");
}

// --- Dispatch to the main window ---

struct Envoi : ::testing::Test {
    Envoi() : essai(options()) {}
    // Static because it is called to build the member essai, before the fixture is complete. The
    // site address set here is what a window's page is checked against.
    static soutien::OptionsAppliEssai options() {
        soutien::OptionsAppliEssai o;
        o.reglages.adresse_site = "https://velk.fr";
        return o;
    }
    // Returns void because the ASSERT macros can only be used in such a function.
    void ouvrir(std::string etiquette, plateforme::Page page) {
        plateforme::ReglagesFenetre r;
        r.etiquette = std::move(etiquette);
        r.page = std::move(page);
        ASSERT_TRUE(essai.coquille.creer_fenetre(r).has_value());
    }
    // Looks the window up without checking, so it has to be opened first.
    std::vector<std::string> scripts(std::string_view etiquette) const {
        return essai.coquille.fenetre(etiquette)->scripts;
    }
    soutien::AppliEssai essai;
    const json etat = {{"type", "position"}, {"v", 1}};
};

TEST_F(Envoi, SeulementALaFenetrePrincipaleSurLeSite) {
    // Both windows show the site, so only the label can explain why one gets the script and the
    // other none.
    ouvrir("principale", plateforme::Page::externe("https://velk.fr/app/sets/1"));
    ouvrir("envois", plateforme::Page::externe("https://velk.fr/app"));
    envoyer_a_la_page(essai.appli, etat);
    EXPECT_EQ(
        scripts("principale"),
        std::vector<std::string>{
            R"(window.dispatchEvent(new CustomEvent("velk:ableton",{detail:{"type":"position","v":1}})))"});
    EXPECT_TRUE(scripts("envois").empty());
}

TEST_F(Envoi, AutreHotePageDOuvertureOuEchecLaissentTomber) {
    envoyer_a_la_page(essai.appli, etat); // no window at all

    // The host merely starts like the site's, so this fails if hosts are compared by prefix
    // instead of as a whole.
    ouvrir("principale", plateforme::Page::externe("https://velk.fr.exemple.com/app"));
    envoyer_a_la_page(essai.appli, etat);
    EXPECT_TRUE(scripts("principale").empty());

    // The opening page has its own scheme and host, so a state pushed before the site is loaded is
    // dropped.
    ASSERT_TRUE(essai.coquille.naviguer("principale", "velk-bureau://localhost/accueil.html"));
    envoyer_a_la_page(essai.appli, etat);
    EXPECT_TRUE(scripts("principale").empty());

    ASSERT_TRUE(essai.coquille.naviguer("principale", "https://velk.fr/app"));
    // Makes one script evaluation fail. The lost state is not kept for later, which is why the
    // final count is 1 and not 2.
    essai.coquille.echouer("evaluer_script");
    envoyer_a_la_page(essai.appli, etat);
    EXPECT_TRUE(scripts("principale").empty());
    envoyer_a_la_page(essai.appli, etat); // the next push goes through
    EXPECT_EQ(scripts("principale").size(), 1U);
}

} // namespace
} // namespace velk::ableton
