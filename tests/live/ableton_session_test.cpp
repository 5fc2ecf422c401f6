#include "live/ableton.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>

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

using soutien::occurrences;

// A session over a scripted feed on hand-moved time: each wait of a read moves the clock, and
// a read with nothing scripted is a time-out of the session's own delay, so the session ends by
// itself once the script is spent.
struct Seance {
    struct Tour {
        horloge::Instant quand;
        std::size_t envois; // sends so far
        EcouteLive ecoute;
    };
    struct Poussee {
        horloge::Instant quand;
        std::string genre;
        EcouteLive ecoute;
    };

    horloge::Manuelle manuelle;
    soutien::AppliEssai essai;
    plateforme::essai::SocketEssai socket;
    horloge::Instant debut = horloge::maintenant();
    std::vector<Tour> tours;
    std::vector<Poussee> poussees;
    SuiteSession suite;

    Seance() {
        socket.quand_attente([this](std::chrono::microseconds d) { manuelle.avancer(d); });
        suite.ordres = [this](app::Appli&, EcouteLive& e, plateforme::SocketUdp&) {
            EXPECT_TRUE(ecoute_active().load());
            tours.push_back({horloge::maintenant(), socket.envois().size(), e});
        };
        suite.pousser = [this](app::Appli&, EcouteLive& e, std::string_view genre) {
            poussees.push_back({horloge::maintenant(), std::string(genre), e});
        };
    }

    void recevoir(std::string_view adresse, Args args = {}, horloge::Duree attente = {}) {
        socket.ajouter(osc_encoder(adresse, args),
                       std::chrono::duration_cast<std::chrono::microseconds>(attente));
    }

    void lancer() {
        session(essai.appli, socket, suite, {});
        EXPECT_FALSE(ecoute_active().load());
    }

    // The state once the last scripted message was handled.
    const EcouteLive& apres(std::size_t messages) const { return tours.at(messages - 1).ecoute; }

    std::vector<MessageOsc> envoyes(std::size_t depuis = 0) const {
        std::vector<MessageOsc> messages;
        const auto tous = socket.envois();
        for (std::size_t i = depuis; i < tous.size(); ++i) {
            messages.push_back(*osc_decoder(tous[i]));
        }
        return messages;
    }
    std::size_t envoyes_a(std::string_view adresse) const {
        const auto m = envoyes();
        return static_cast<std::size_t>(std::count_if(
            m.begin(), m.end(), [&](const MessageOsc& x) { return x.adresse == adresse; }));
    }
};

using essai::ABONNEMENTS;

std::vector<std::string> adresses(const std::vector<MessageOsc>& messages) {
    std::vector<std::string> a;
    for (const auto& m : messages) {
        a.push_back(m.adresse);
    }
    return a;
}

TEST(Session, LeTransportSuitLectureEtArret) {
    Seance s;
    s.recevoir("/live/song/get/tempo", {120.0f});
    s.recevoir("/live/song/get/is_playing", {true});
    s.recevoir("/live/song/get/current_song_time", {8.0f}, 500ms);
    // Without argument: playback stops; the position moved on by one beat in the meantime.
    s.recevoir("/live/song/get/is_playing", {}, 500ms);
    s.recevoir("/live/song/get/is_playing", {std::int32_t{0}}); // no change: nothing
    s.lancer();

    const auto tout = adresses(s.envoyes());
    ASSERT_GE(tout.size(), ABONNEMENTS.size());
    EXPECT_EQ(std::vector(tout.begin(), tout.begin() + ABONNEMENTS.size()), ABONNEMENTS);
    const auto& joue = s.apres(2);
    EXPECT_TRUE(joue.lecture);
    EXPECT_TRUE(joue.demarrage);
    const auto& position = s.apres(3);
    EXPECT_EQ(position.depart, 8.0);
    EXPECT_FALSE(position.demarrage);
    const auto& arret = s.apres(4);
    EXPECT_FALSE(arret.lecture);
    EXPECT_DOUBLE_EQ(arret.temps, 9.0);
    EXPECT_EQ(arret.maj_temps, s.debut + 1s);
    // Each change asks the position again; the repeat does not.
    const auto pendant =
        std::vector(tout.begin() + ABONNEMENTS.size(), tout.begin() + s.tours[4].envois);
    EXPECT_EQ(pendant, (std::vector<std::string>{"/live/song/get/current_song_time",
                                                 "/live/song/get/current_song_time"}));

    // The stop was pushed at once, as "arret".
    const auto arrets = std::count_if(s.poussees.begin(), s.poussees.end(),
                                      [](const auto& p) { return p.genre == "arret"; });
    EXPECT_EQ(arrets, 1);
    const auto premiere = std::find_if(s.poussees.begin(), s.poussees.end(),
                                       [](const auto& p) { return p.genre == "arret"; });
    EXPECT_EQ(premiere->quand, s.debut + 1s);
    EXPECT_FALSE(premiere->ecoute.lecture);
}

TEST(Session, LesTempsDonnentEcartsEtSauts) {
    Seance s;
    s.recevoir("/live/song/get/tempo", {120.0f});
    s.recevoir("/live/song/get/is_playing", {true});
    s.recevoir("/live/song/get/current_song_time", {0.0f});
    s.recevoir("/live/song/get/beat", {std::int32_t{0}});        // 4: first after the change
    s.recevoir("/live/song/get/beat", {std::int32_t{1}}, 600ms); // 5: 100 ms late
    s.recevoir("/live/song/get/beat", {std::int32_t{1}}, 100ms); // 6: repeated: a jump
    s.recevoir("/live/song/get/is_playing", {false});            // 7
    s.recevoir("/live/song/get/is_playing", {true});             // 8: demarrage again
    s.recevoir("/live/song/get/beat", {std::int32_t{4}});        // 9: after a change: no sample
    s.recevoir("/live/song/get/beat", {std::int32_t{9}}, 10ms);  // 10: start pending: no jump
    s.lancer();

    EXPECT_TRUE(s.apres(4).ecarts.empty());
    const auto& echantillon = s.apres(5);
    ASSERT_EQ(echantillon.ecarts.size(), 1U);
    // Estimated 1.2 beats when beat 1 came: 0.2 beat at 120 BPM is 100 ms.
    EXPECT_NEAR(echantillon.ecarts[0], 100.0, 1e-9);
    EXPECT_EQ(echantillon.intervalles, std::vector<double>{600.0});
    EXPECT_EQ(echantillon.depart, 0.0);

    EXPECT_EQ(s.apres(6).depart, 1.0);
    EXPECT_EQ(s.apres(6).ecarts.size(), 1U);

    EXPECT_EQ(s.apres(9).ecarts.size(), 1U);
    EXPECT_EQ(s.apres(10).ecarts.size(), 1U);
    EXPECT_EQ(s.apres(10).depart, 1.0);
    EXPECT_DOUBLE_EQ(s.apres(10).temps, 9.0);
}

TEST(Session, PositionEstimee) {
    horloge::Manuelle manuelle;
    struct Cas {
        bool lecture;
        double tempo;
        bool date;
        double attendu;
    };
    for (const auto& c : std::vector<Cas>{{true, 60.0, true, 15.0},
                                          {true, 0.0, true, 5.0},
                                          {true, -30.0, true, 5.0},
                                          {false, 60.0, true, 5.0},
                                          {true, 60.0, false, 5.0}}) {
        EcouteLive e;
        e.lecture = c.lecture;
        e.tempo = c.tempo;
        e.temps = 5.0;
        if (c.date) {
            e.maj_temps = horloge::maintenant() - 10s;
        }
        EXPECT_DOUBLE_EQ(position_estimee(e), c.attendu) << c.tempo;
    }
}

TEST(Session, ReperesEtPistes) {
    Seance s;
    s.recevoir("/live/song/get/cue_points",
               {std::string("B"), 8.0f, std::string("x"), std::string("y"), std::string("A"),
                std::int32_t{4}, std::string("C"), true, std::string("D"), std::int32_t{4},
                std::string("seul")});
    s.recevoir("/live/song/get/num_tracks", {std::int32_t{2}});
    s.recevoir("/live/song/get/num_tracks", {std::int32_t{2}});
    // Silence past 6 s at a poll: subscriptions again, and the track count forgotten.
    s.socket.ajouter_silence(7s);
    s.recevoir("/live/song/get/num_tracks", {std::int32_t{2}});
    s.lancer();

    using Reperes = std::vector<std::pair<std::string, double>>;
    EXPECT_EQ(s.apres(1).reperes, (Reperes{{"C", 1.0}, {"A", 4.0}, {"D", 4.0}, {"B", 8.0}}));

    EXPECT_EQ(s.apres(2).nb_pistes, 2);
    EXPECT_EQ(s.tours[2].envois, s.tours[1].envois); // the equal count sends nothing
    EXPECT_EQ(s.tours[3].ecoute.nb_pistes, 0);       // the silent turn at 7 s
    const auto tous = adresses(s.envoyes());
    std::vector<std::string> fin_du_silence(tous.begin() + s.tours[3].envois,
                                            tous.begin() + s.tours[4].envois);
    EXPECT_EQ(fin_du_silence,
              (std::vector<std::string>(2, "/live/track/start_listen/playing_slot_index")));
    const auto pistes = s.envoyes(s.tours[0].envois);
    EXPECT_EQ(pistes[0],
              (MessageOsc{"/live/track/start_listen/playing_slot_index", {std::int32_t{0}}}));
    EXPECT_EQ(pistes[1],
              (MessageOsc{"/live/track/start_listen/playing_slot_index", {std::int32_t{1}}}));
    // The silent turn polled, then subscribed again.
    std::vector<std::string> silence(tous.begin() + s.tours[2].envois,
                                     tous.begin() + s.tours[3].envois);
    std::vector<std::string> attendu{"/live/song/get/num_tracks", "/live/song/get/cue_points"};
    attendu.insert(attendu.end(), ABONNEMENTS.begin(), ABONNEMENTS.end());
    EXPECT_EQ(silence, attendu);
}

TEST(Session, UnEmplacementCommenceUnMorceauDeScene) {
    Seance s;
    s.recevoir("/live/song/get/current_song_time", {100.4f});
    s.recevoir("/live/scene/get/name", {std::int32_t{2}, std::string("   ")});
    s.recevoir("/live/track/get/playing_slot_index", {std::int32_t{1}, std::int32_t{2}}); // 3
    s.recevoir("/live/clip/get/name", {std::int32_t{1}, std::int32_t{2}, std::string("Basse")});
    s.recevoir("/live/clip/get/name", {std::int32_t{0}, std::int32_t{2}, std::string("Basse")});
    s.recevoir("/live/clip/get/name", {std::int32_t{0}, std::int32_t{5}, std::string("Autre")});
    s.recevoir("/live/clip/get/file_path",
               {std::int32_t{1}, std::int32_t{2}, std::string("/a/basse.wav")});
    s.recevoir("/live/clip/get/file_path",
               {std::int32_t{0}, std::int32_t{2}, std::string("/a/batterie.wav")});       // 8
    s.recevoir("/live/track/get/playing_slot_index", {std::int32_t{1}, std::int32_t{2}}); // 9
    s.recevoir("/live/track/get/playing_slot_index", {std::int32_t{1}});           // 10: stop, -1
    s.recevoir("/live/scene/get/name", {std::int32_t{2}, std::string("Chanson")}); // 11
    s.recevoir("/live/track/get/playing_slot_index", {std::int32_t{0}, std::int32_t{2}}); // 12
    s.lancer();

    const auto& espaces = s.apres(3);
    EXPECT_EQ(espaces.genre, "clip");
    EXPECT_EQ(espaces.noms, std::vector<std::string>{"   "});
    EXPECT_EQ(espaces.debut, 100.0);
    EXPECT_EQ(espaces.index, 2);
    const auto apres_emplacement = s.envoyes(s.tours[1].envois);
    ASSERT_GE(apres_emplacement.size(), 3U);
    EXPECT_EQ(apres_emplacement[0], (MessageOsc{"/live/scene/get/name", {std::int32_t{2}}}));
    EXPECT_EQ(apres_emplacement[1],
              (MessageOsc{"/live/clip/get/name", {std::int32_t{1}, std::int32_t{2}}}));
    EXPECT_EQ(apres_emplacement[2],
              (MessageOsc{"/live/clip/get/file_path", {std::int32_t{1}, std::int32_t{2}}}));

    const auto& clips = s.apres(8);
    EXPECT_EQ(clips.noms, (std::vector<std::string>{"   ", "Basse"}));
    EXPECT_EQ(clips.fichier, "/a/basse.wav");
    // The same slot again sends nothing; a stopped track changes nothing else.
    EXPECT_EQ(s.tours[8].envois, s.tours[7].envois);
    EXPECT_EQ(s.apres(10).pistes.at(1), -1);
    EXPECT_EQ(s.apres(10).noms, clips.noms);
    // The scene's name arrives: first, and the song is the scene's.
    EXPECT_EQ(s.apres(11).genre, "scene");
    EXPECT_EQ(s.apres(11).noms, (std::vector<std::string>{"Chanson", "   ", "Basse"}));
    // Another track on the same scene keeps the song and its start; only its clip is asked.
    EXPECT_EQ(s.apres(12).noms, s.apres(11).noms);
    EXPECT_EQ(s.apres(12).debut, 100.0);
    EXPECT_EQ(s.tours[11].envois, s.tours[10].envois + 2);
}

TEST(Session, UneRafaleIndechiffrableRetardeSondagesEtPoussees) {
    Seance s;
    for (int i = 0; i < 60; ++i) {
        s.socket.ajouter({0x2f, 0x61}, 100'000us); // no NUL: never decodes
    }
    s.lancer();

    // No turn of the burst went past its read: the first full turn comes after it.
    ASSERT_FALSE(s.tours.empty());
    EXPECT_EQ(s.tours[0].quand, s.debut + 6s + 10ms);
    EXPECT_EQ(s.tours[0].envois, ABONNEMENTS.size() + 2); // the poll, at last
    ASSERT_FALSE(s.poussees.empty());
    EXPECT_EQ(s.poussees[0].quand, s.debut + 6s + 10ms);
    EXPECT_EQ(s.poussees[0].genre, "position");
    // Each datagram was a sign of life: silence counts from the last one.
    EXPECT_GT(horloge::maintenant(), s.debut + 6s + 12s);
}

TEST(Session, LeSilenceReabonneAChaqueSondagePuisFinit) {
    Seance s;
    s.recevoir("/live/song/get/tempo", {120.0f}, 3500ms);
    s.lancer();
    // Polls at 5.01, 10.02, 15.03 and 20.04 s: silent 1.5 s (nothing), 6.5 s and 11.5 s
    // (subscribe again), 16.5 s (the end).
    EXPECT_EQ(s.envoyes_a("/live/song/start_listen/is_playing"), 3U);
    EXPECT_EQ(s.envoyes_a("/live/song/get/num_tracks"), 3U + 4U);
    EXPECT_EQ(horloge::maintenant(), s.debut + 20040ms);
    // While stopped, the page gets the state once a second.
    EXPECT_EQ(s.poussees.front().quand, s.debut + 3500ms);
    EXPECT_EQ(s.poussees[1].quand, s.debut + 4500ms);
}

TEST(Session, LaLigneDHorlogeAttendHuitEchantillons) {
    Seance s;
    s.recevoir("/live/song/get/tempo", {120.0f});
    s.recevoir("/live/song/get/is_playing", {true});
    s.recevoir("/live/song/get/current_song_time", {0.0f});
    s.recevoir("/live/song/get/beat", {std::int32_t{0}});
    for (std::int32_t b = 1; b <= 7; ++b) {
        s.recevoir("/live/song/get/beat", {b}, 500ms);
    }
    // Seven samples at 3.5 s; past 60 s, kept alive, still seven: no line.
    for (int i = 0; i < 15; ++i) {
        s.recevoir("/live/song/get/tempo", {120.0f}, 4s);
    }
    // The eighth sample, 60 s after beat 7, brings the line.
    s.recevoir("/live/song/get/beat", {std::int32_t{8}});
    s.lancer();

    const auto journal = s.essai.journal();
    EXPECT_EQ(occurrences(journal, "ableton : horloge"), 1U) << journal;
    EXPECT_NE(journal.find("ableton : horloge sur 9 temps à 120.0 BPM, écart médian 0.0 ms, max "
                           "59500.0 ms, un temps toutes les 500 ms\n"),
              std::string::npos)
        << journal;
    EXPECT_TRUE(s.tours.back().ecoute.ecarts.empty());
}

TEST(Session, Mediane) {
    std::vector<double> vide;
    EXPECT_EQ(mediane(vide), 0.0);
    std::vector<double> paire{4.0, 1.0, 3.0, 2.0};
    EXPECT_EQ(mediane(paire), 3.0); // the upper middle
    EXPECT_EQ(paire, (std::vector<double>{1.0, 2.0, 3.0, 4.0}));
    // NaN sorts last instead of breaking the sort.
    std::vector<double> avec_nan{std::nan(""), 5.0, 1.0};
    EXPECT_EQ(mediane(avec_nan), 5.0);

    EcouteLive e;
    e.tempo = 100.0;
    e.ecarts = {-30.0, std::nan(""), 10.0, -20.0};
    e.intervalles = {600.0, 610.0};
    EXPECT_EQ(ligne_horloge(e), "ableton : horloge sur 5 temps à 100.0 BPM, écart médian 30.0 "
                                "ms, max 30.0 ms, un temps toutes les 610 ms");
}

} // namespace
} // namespace velk::ableton
