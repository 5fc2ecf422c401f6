/*
 * Exercises the path an order takes: commander checks it and queues it, then executer_ordres
 * empties the queue, picks a target from an EcouteLive, and sends OSC messages through a test
 * socket while logging each outcome. With no track playing, songs are found among the cue points
 * and reached by a seek; with a playing track, they are found among the scenes and fired. The
 * listening flag, the queue and the songs of the set are shared by the whole process, so the
 * fixture puts them back after each test. The last test runs the same path inside a full session.
 */
#include "live/ableton.hpp"

#include <gtest/gtest.h>

#include "live/abonnements_essai.hpp"
#include "plateforme/essai/socket_essai.hpp"
#include "soutien/appli_essai.hpp"
#include "soutien/textes_essai.hpp"

namespace velk::ableton {
namespace {

namespace horloge = socle::horloge;
using namespace std::chrono_literals;
using Args = std::vector<ArgumentOsc>;

// The song stays absent when neither title nor id is given, which is how "pause" or "suivant" go
// out. Cible takes the id first, the reverse of the parameters here.
Commande ordre(std::string action, std::optional<std::string> titre = {},
               std::optional<std::string> id = {}, std::optional<double> position = {}) {
    Commande c{std::move(action), position, std::nullopt};
    if (titre || id) {
        c.morceau = Cible{std::move(id), std::move(titre)};
    }
    return c;
}

// Orders queued as the bridge would while a session runs, then carried out on a Live image.
struct Ordres : ::testing::Test {
    horloge::Manuelle manuelle;
    soutien::AppliEssai essai;
    plateforme::essai::SocketEssai socket;
    EcouteLive e;

    Ordres() {
        e.tempo = 120;
        e.temps = 40;
        // Positions are in beats. The middle dot (C2 B7 in UTF-8) marks a section of the song
        // named before it, and "Pause" is a cue point that never counts as a song.
        e.reperes = {{"Intro", 0},
                     {"Chanson", 32},
                     {"Chanson \xC2\xB7 Refrain", 64},
                     {"Pause", 80},
                     {"Final", 96}};
        // Several names reduce to nearly the same song on purpose: a launch of "Chanson" has to
        // settle on scene 2, neither the comma version before it nor the exact name after it.
        e.scenes = {{0, "Intro \xC2\xB7 Ouverture"},
                    {1, "Chanson, version 2"},
                    {2, "Chanson v2"},
                    {3, "Chanson"},
                    {4, "Pause"},
                    {5, "Final"}};
    }
    // These three outlive the fixture, so an order left in the queue or a flag left on would leak
    // into the next test. Taking the waiting orders also empties the queue.
    ~Ordres() override {
        ecoute_active().store(false);
        remplacer_morceaux_du_set({});
        (void)ordres_en_attente();
    }

    // Track 1 plays slot 2 while track 0 is stopped at -1. One playing track is enough to send
    // orders to scenes instead of cue points.
    void en_session() {
        e.pistes = {{0, -1}, {1, 2}};
        e.noms = std::vector<std::string>{"Chanson v2"};
        e.index = 2;
        e.genre = "scene";
    }

    // What the orders sent, and the journal lines they wrote.
    std::vector<MessageOsc> executer(std::vector<Commande> ordres) {
        // commander refuses everything while this flag is off, so it has to be raised before
        // queueing.
        ecoute_active().store(true);
        for (auto& o : ordres) {
            EXPECT_TRUE(commander(std::move(o)));
        }
        // The socket keeps its sends from one call to the next; counting them first limits the
        // result to what this call sent.
        const auto avant = socket.envois().size();
        executer_ordres(essai.appli, e, socket);
        std::vector<MessageOsc> messages;
        const auto tous = socket.envois();
        for (std::size_t i = avant; i < tous.size(); ++i) {
            messages.push_back(*osc_decoder(tous[i]));
        }
        return messages;
    }
};

TEST_F(Ordres, LaVerificationVientAvantLaFile) {
    // The name is checked before the listening flag: with the flag off, an unknown order still
    // reports its name. The check is case-sensitive, so "Lecture" is unknown.
    EXPECT_EQ(commander(ordre("Lecture")), Resultat<void>(Echec("ordre inconnu : Lecture")));
    EXPECT_EQ(commander(ordre("pause")), Resultat<void>(Echec(std::string(LIVE_PAS_ECOUTE))));
    ecoute_active().store(true);
    EXPECT_EQ(commander(ordre("stop")), Resultat<void>(Echec("ordre inconnu : stop")));
    EXPECT_TRUE(commander(ordre("pause")));
    // A size of 1 shows that the refused orders were never queued. The first call hands the queue
    // over, so the second finds it empty.
    EXPECT_EQ(ordres_en_attente().size(), 1U);
    EXPECT_TRUE(ordres_en_attente().empty());
}

TEST_F(Ordres, EnArrangementLesRepereDesMorceaux) {
    // Ties the id "m-chanson" to the title "Chanson", without which an order carrying only the id
    // could not reach a cue point.
    remplacer_morceaux_du_set({{"l1", "m-chanson", "Chanson", {}, {}, {}}});
    using M = std::vector<MessageOsc>;
    const M chanson = {{"/live/song/set/current_song_time", {32.0f}},
                       {"/live/song/continue_playing", {}}};
    // Matching ignores case and the "[velk:4]" tag. The seek goes out before the playback message,
    // so Live resumes from the new place.
    EXPECT_EQ(executer({ordre("lancer", "chanson [velk:4]")}), chanson);
    EXPECT_EQ(executer({ordre("lancer", std::nullopt, "m-chanson")}), chanson);
    // The title wins over the id.
    EXPECT_EQ(
        executer({ordre("lancer", "Final", "m-chanson")}),
        (M{{"/live/song/set/current_song_time", {96.0f}}, {"/live/song/continue_playing", {}}}));
    // 12 beats past the cue point; a negative time counts as 0, a tempo of 0 as 1 BPM.
    EXPECT_EQ(
        executer({ordre("position", "Chanson", {}, -5)}),
        (M{{"/live/song/set/current_song_time", {44.0f}}, {"/live/song/continue_playing", {}}}));
    // At 1 BPM, 30 s are half a beat: 32 + 12 + 30 × 1 / 60 = 44.5.
    e.tempo = 0;
    EXPECT_EQ(
        executer({ordre("position", "Chanson", {}, 30)}),
        (M{{"/live/song/set/current_song_time", {44.5f}}, {"/live/song/continue_playing", {}}}));
    EXPECT_EQ(executer({ordre("lecture"), ordre("pause")}),
              (M{{"/live/song/continue_playing", {}}, {"/live/song/stop_playing", {}}}));

    // From the section of a song, the next song; no next after the last.
    e.tempo = 120;
    // Beat 66 lies in the section at 64. The next song skips "Pause" at 80 and lands on "Final" at
    // 96.
    e.temps = 66;
    e.depart = 64;
    EXPECT_EQ(executer({ordre("suivant")}), (M{{"/live/song/set/current_song_time", {96.0f}},
                                               {"/live/song/continue_playing", {}}}));
    e.temps = 110;
    e.depart.reset();
    EXPECT_TRUE(executer({ordre("suivant")}).empty());
    EXPECT_TRUE(executer({ordre("lancer", std::nullopt, "inconnu"), ordre("lancer", "Pause"),
                          ordre("lancer", "Absent")})
                    .empty());

    const auto journal = essai.journal();
    // The title is logged as the order gave it, tag included, or as found through the id. Without
    // a title two spaces remain before "exécuté".
    for (const auto* ligne : {
             "ableton : ordre de VELK « lancer » chanson [velk:4] exécuté (Arrangement)",
             "ableton : ordre de VELK « lancer » Chanson exécuté (Arrangement)",
             "ableton : ordre de VELK « lecture »  exécuté (Arrangement)",
             "ableton : ordre de VELK « pause »  exécuté (Arrangement)",
             "ableton : ordre de VELK « suivant » refusé : c'est le dernier morceau",
             "ableton : ordre de VELK « lancer » refusé : morceau manquant",
             "ableton : ordre de VELK « lancer » refusé : pas de repère pour ce morceau",
         }) {
        EXPECT_GE(soutien::occurrences(journal, ligne), 1U) << ligne;
    }
    // "Pause" and "Absent" make the two: a pause has a cue point but is refused like a missing
    // title. The unknown id fails earlier, with its own message.
    EXPECT_EQ(soutien::occurrences(journal, "refusé : pas de repère pour ce morceau"), 2U);
    EXPECT_EQ(e.origine_site_jusqua, horloge::maintenant() + 2s);
}

TEST_F(Ordres, EnSessionLesScenesDesMorceaux) {
    en_session();
    using M = std::vector<MessageOsc>;
    // A clip plays: the scene, even though a cue point has the name.
    EXPECT_EQ(executer({ordre("lancer", "Chanson")}), (M{{"/live/scene/fire", {std::int32_t{2}}}}));
    // The 10 seconds have no effect here: in session mode a position order only fires the scene.
    EXPECT_EQ(executer({ordre("position", "Final", {}, 10)}),
              (M{{"/live/scene/fire", {std::int32_t{5}}}}));
    // The scene songs: "Chanson v2" (as chanson), then Final; sections, versions after a comma
    // and pauses are none.
    EXPECT_EQ(executer({ordre("suivant")}), (M{{"/live/scene/fire", {std::int32_t{5}}}}));
    // The only scene for "Intro" is a section, so the launch is refused even though a cue point
    // bears that exact name.
    EXPECT_TRUE(executer({ordre("lancer", "Intro")}).empty());
    e.noms = std::vector<std::string>{"Intro \xC2\xB7 Ouverture"};
    EXPECT_TRUE(executer({ordre("suivant")}).empty());
    e.noms = std::vector<std::string>{};
    EXPECT_TRUE(executer({ordre("suivant")}).empty());

    const auto journal = essai.journal();
    EXPECT_EQ(soutien::occurrences(journal, "exécuté (Session)"), 3U);
    for (const auto* ligne : {"« lancer » refusé : pas de scène pour ce morceau",
                              "« suivant » refusé : le morceau en cours n'est pas dans le set",
                              "« suivant » refusé : aucun morceau en cours"}) {
        EXPECT_EQ(soutien::occurrences(journal, ligne), 1U) << ligne;
    }
}

TEST(OrdresEnSession, DeuxOrdresDansUnTourEtLaPositionEnReelSimple) {
    horloge::Manuelle manuelle;
    soutien::AppliEssai essai;
    plateforme::essai::SocketEssai socket;
    socket.quand_attente([&](std::chrono::microseconds d) { manuelle.avancer(d); });
    socket.ajouter(osc_encoder("/live/song/get/tempo", Args{100.0f}));
    socket.ajouter(osc_encoder("/live/song/get/cue_points",
                               Args{std::string("Intro"), 0.0f, std::string("Chanson"), 33.25f}));
    // The flag is up just long enough for commander to accept both orders. Lowering it does not
    // empty the queue, so they wait for the session to start.
    ecoute_active().store(true);
    ASSERT_TRUE(commander(ordre("position", "Chanson", {}, 3)));
    ASSERT_TRUE(commander(ordre("pause")));
    ecoute_active().store(false);

    SuiteSession suite = suite_du_site();
    session(essai.appli, socket, suite, {});

    // Both orders ran at the first turn, before the cue points were known: the seek is refused
    // and the pause goes out after the subscriptions.
    const auto envois = socket.envois();
    ASSERT_GT(envois.size(), essai::ABONNEMENTS.size());
    EXPECT_EQ(osc_decoder(envois[essai::ABONNEMENTS.size()])->adresse, "/live/song/stop_playing");
    const auto journal = essai.journal();
    EXPECT_EQ(soutien::occurrences(journal, "« position » refusé : pas de repère pour ce morceau"),
              1U);
    EXPECT_EQ(soutien::occurrences(journal, "« pause »  exécuté (Arrangement)"), 1U);

    // The seek as Live reads it: a big-endian 32-bit real of 33.25 + 12 + 3 × 100 / 60 = 50.25.
    EcouteLive e;
    e.tempo = 100;
    e.reperes = {{"Chanson", 33.25}};
    ecoute_active().store(true);
    ASSERT_TRUE(commander(ordre("position", "Chanson", {}, 3)));
    ecoute_active().store(false);
    plateforme::essai::SocketEssai enregistreur;
    executer_ordres(essai.appli, e, enregistreur);
    const auto seek = enregistreur.envois().at(0);
    // The position is the only argument, so it fills the last four bytes of the datagram. 50.25 is
    // 1.5703125 × 2^5, hence 42 49 00 00.
    const std::vector<std::uint8_t> fin(seek.end() - 4, seek.end());
    EXPECT_EQ(fin, (std::vector<std::uint8_t>{0x42, 0x49, 0x00, 0x00}));
}

} // namespace
} // namespace velk::ableton
