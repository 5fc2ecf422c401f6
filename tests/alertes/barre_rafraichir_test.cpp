/*
 * Checks the texts and notices of the status bar, computed by cycle from a snapshot, the time
 * given by the caller and an EtatBarre. That state carries over from one call to the next: the
 * texts last set, the upload rate and the time of the last low-disk notice. A fresh state
 * therefore tests one text, while a sequence of calls on the same state tests smoothing, the
 * notice interval and the absence of needless updates.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "alertes/barre.hpp"

namespace velk::barre {
namespace {

using namespace std::chrono_literals;
using G = EnvoiLu::Genre;

// Well above the 15,000,000,000 byte threshold, so cases that are not about the disk never show
// the low-space text.
constexpr std::uint64_t ASSEZ = 100'000'000'000;

Instantane base() {
    Instantane i;
    i.libre = ASSEZ;
    return i;
}

// The status texts over one snapshot, each case on a fresh task state (first cycle).
TEST(BarreEtat, TableDesTextes) {
    struct Cas {
        std::string nom;
        Instantane i;
        std::string synchro;
        std::optional<std::string> titre;
    };
    // Applies a change to a fresh copy of the base snapshot, so a case states only what differs
    // from "everything up to date".
    auto avec = [](auto f) {
        auto i = base();
        f(i);
        return i;
    };
    // The cases also fix which message wins: low disk hides the upload line but keeps the title,
    // while suspension removes both. The disk limit is strict: 15,000,000,000 bytes free is
    // enough, one byte less is low and is shown rounded down as 14 Go.
    const std::vector<Cas> cas = {
        {"tout à jour", base(), "Synchro : tout est à jour", std::nullopt},
        {"14 999 999 999 octets", avec([](Instantane& i) { i.libre = 14'999'999'999; }),
         "Place basse : 14 Go libres, téléchargements en attente", std::nullopt},
        {"15 000 000 000 octets", avec([](Instantane& i) { i.libre = 15'000'000'000; }),
         "Synchro : tout est à jour", std::nullopt},
        {"disque bas et envois", avec([](Instantane& i) {
             i.libre = 0;
             i.envois = {{G::en_attente, 10, 0}};
         }),
         "Place basse : 0 Go libres, téléchargements en attente", "↑ 1"},
        {"suspendu avec envois", avec([](Instantane& i) {
             i.suspendu = true;
             i.envois = {{G::en_attente, 10, 0}};
         }),
         "Envois suspendus", std::nullopt},
        {"413", avec([](Instantane& i) {
             i.miroirs = {{true, "Refusé (413)", 1, 0}};
         }),
         "Synchro arrêtée : réserve VELK pleine", std::nullopt},
        {"site (5 et stockage", avec([](Instantane& i) {
             // The bracketed request at the end of the reason is left out of the text shown.
             i.miroirs = {{true, "Refusé par le site (503) : stockage [POST /x]", 1, 0}};
         }),
         "Synchro arrêtée : Refusé par le site (503) : stockage", std::nullopt},
        {"erreurs de suite avec 401", avec([](Instantane& i) {
             // The 401 takes precedence over the run of errors, which by itself gives the "en
             // pause" text of the next case.
             i.miroirs = {{true, "20 erreurs de suite (401)", 1, 0}};
         }),
         "Synchro arrêtée : reconnecte-toi dans la fenêtre VELK", std::nullopt},
        {"erreurs de suite", avec([](Instantane& i) {
             i.miroirs = {{true, "20 erreurs de suite", 1, 0}};
         }),
         "Synchro en pause après des erreurs, elle reprendra seule", std::nullopt},
        {"place basse du miroir", avec([](Instantane& i) {
             i.miroirs = {{true, "place_mac", 1, 0}};
         }),
         "Synchro arrêtée : place basse sur ce PC", std::nullopt},
        {"15 sur 45", avec([](Instantane& i) {
             // 10 + 5 done out of 40 + 5; the third entry, whose first member is false, is not
             // counted.
             i.miroirs = {{true, std::nullopt, 40, 10},
                          {true, std::nullopt, 5, 5},
                          {false, std::nullopt, 5, 5}};
         }),
         "Synchro : 15 fichiers sur 45", std::nullopt},
        {"studio", avec([](Instantane& i) {
             i.studio = StudioLu{true, 12'345'678'901};
         }),
         "Artistes : 12,3 Go envoyés", std::nullopt},
        {"2 ko", avec([](Instantane& i) {
             i.envois = {{G::en_attente, 1500, 0}};
         }),
         "Envoi : 1 fichier, 2 ko restants", "↑ 1"},
        {"1,2 Go", avec([](Instantane& i) {
             // 1,000,000,000 + 234,567,890 bytes show as 1,2 Go; the entry of genre autre adds
             // neither to the sum nor to the count.
             i.envois = {{G::en_attente, 1'000'000'000, 0},
                         {G::en_attente, 234'567'890, 0},
                         {G::autre, 5, 0}};
         }),
         "Envoi : 2 fichiers, 1,2 Go restants", "↑ 2"},
        {"Mo arrondis vers le bas", avec([](Instantane& i) {
             // 12,999,999 bytes give 12 Mo, not 13, whereas the 1500 bytes above give 2 ko.
             i.envois = {{G::en_attente, 12'999'999, 0}};
         }),
         "Envoi : 1 fichier, 12 Mo restants", "↑ 1"},
        {"trois échecs et un envoi", avec([](Instantane& i) {
             // Failed uploads are left out of the file count, the bytes and the title, and get
             // their own part of the line.
             i.envois = {{G::en_attente, 1000, 0},
                         {G::en_echec, 1, 0},
                         {G::en_echec, 1, 0},
                         {G::en_echec, 1, 0}};
         }),
         "Envoi : 1 fichier, 1 ko restants · 3 envois en échec, clique pour réessayer", "↑ 1"},
        {"un échec seul", avec([](Instantane& i) {
             i.envois = {{G::en_echec, 1, 0}};
         }),
         "1 envoi en échec, clique pour réessayer", std::nullopt},
        {"ligne de mise à jour", avec([](Instantane& i) { i.ligne_maj = "Mise à jour : 40 %"; }),
         "Mise à jour : 40 %", std::nullopt},
    };
    for (const auto& c : cas) {
        SCOPED_TRACE(c.nom);
        // On a first cycle the rate is still unknown, so no upload line in the table carries a
        // remaining time.
        EtatBarre etat;
        const auto s = cycle(etat, c.i, socle::horloge::Instant{});
        ASSERT_TRUE(s.a_poser);
        EXPECT_EQ(s.a_poser->rendus, "");
        EXPECT_EQ(s.a_poser->synchro, c.synchro);
        EXPECT_EQ(s.a_poser->titre, c.titre);
    }
}

TEST(BarreEtat, TempsRestant) {
    // Seconds go up to the next multiple of 5: 1 s gives 5 and 56 s gives 60. Above 60 s the
    // result is in minutes, also rounded up, so 61 s gives 2 min. Beyond an hour, or with a zero
    // rate, there is no estimate.
    EXPECT_EQ(temps_restant(4'000'000, 100'000), "encore 40 s");
    EXPECT_EQ(temps_restant(361'000'000, 100'000), std::nullopt); // 3,610 s
    EXPECT_EQ(temps_restant(360'000'000, 100'000), "encore 60 min");
    EXPECT_EQ(temps_restant(100, 100), "encore 5 s");
    EXPECT_EQ(temps_restant(5'600, 100), "encore 60 s");
    EXPECT_EQ(temps_restant(6'100, 100), "encore 2 min");
    EXPECT_EQ(temps_restant(100, 0), std::nullopt);
    EXPECT_EQ(debit_publie(-1), 0u);
    EXPECT_EQ(debit_publie(std::nan("")), 0u);
    // Converting a double too large for the integer type is undefined in C++, so the value is
    // capped at the maximum.
    EXPECT_EQ(debit_publie(1e30), std::numeric_limits<std::uint64_t>::max());
    EXPECT_EQ(debit_publie(12.9), 12u);
}

// The rate over cycles: first value kept unknown, a drop measured, smoothing, steady decay, a
// rise ignored, zero left.
TEST(BarreEtat, LissageDuDebit) {
    EtatBarre etat;
    auto avec_restant = [](std::uint64_t r) {
        auto i = base();
        i.envois = {{G::en_attente, r, 0}};
        return i;
    };
    // The same instant serves every call: the rate comes from a fixed 5 s per cycle, not from the
    // clock.
    const socle::horloge::Instant t{};
    EXPECT_EQ(cycle(etat, avec_restant(1'000'000), t).debit, 0u);
    EXPECT_EQ(cycle(etat, avec_restant(500'000), t).debit, 100'000u); // 500,000 / 5
    // 0.7 × 100,000 + 0.3 × 50,000
    const auto s = cycle(etat, avec_restant(250'000), t);
    EXPECT_EQ(s.debit, 85'000u);
    // 250,000 / 85,000 is about 2.9 s, rounded up to 5.
    EXPECT_EQ(s.a_poser->synchro, "Envoi : 1 fichier, 250 ko restants · encore 5 s");
    // 0.7 × 85,000, truncated once published.
    EXPECT_NEAR(static_cast<double>(cycle(etat, avec_restant(250'000), t).debit), 59'500, 1);
    EXPECT_NEAR(etat.debit, 59'500, 0.01);
    // More bytes left than before is no measurement: the rate keeps its value and does not even
    // decay.
    EXPECT_NEAR(static_cast<double>(cycle(etat, avec_restant(900'000), t).debit), 59'500, 1);
    EXPECT_EQ(cycle(etat, base(), t).debit, 0u);
}

TEST(BarreEtat, UneNoticeParDouzeHeures) {
    EtatBarre etat;
    auto bas = base();
    bas.libre = 14'999'999'999;
    const socle::horloge::Instant t0{};
    auto s = cycle(etat, bas, t0);
    ASSERT_TRUE(s.notice);
    EXPECT_EQ(s.notice->first, "Place basse sur ce PC");
    EXPECT_EQ(s.notice->second,
              "14 Go libres : VELK ne télécharge plus rien. Libère de la place pour qu'il "
              "reprenne.");
    EXPECT_EQ(s.ligne_journal, "place basse : 14 Go libres, notification posée");
    // 43,200 s is exactly twelve hours, which is not enough: the interval has to be exceeded.
    EXPECT_FALSE(cycle(etat, bas, t0 + 43'200s).notice);
    // Recovered and low again within the interval: nothing.
    EXPECT_FALSE(cycle(etat, base(), t0 + 43'200s).notice);
    // The recovery in between does not restart the notices; the time of the last one still
    // decides.
    EXPECT_FALSE(cycle(etat, bas, t0 + 43'200s).notice);
    EXPECT_TRUE(cycle(etat, bas, t0 + 43'201s).notice);
}

TEST(BarreEtat, RemiseSeulementQuandUnTexteChange) {
    EtatBarre etat;
    const socle::horloge::Instant t{};
    auto i = base();
    i.envois = {{G::en_attente, 1500, 0}};
    EXPECT_TRUE(cycle(etat, i, t).a_poser);
    // The same snapshot gives the same texts, so there is nothing to set.
    EXPECT_FALSE(cycle(etat, i, t).a_poser);
    i.suspendu = true; // sync text and title change
    const auto s = cycle(etat, i, t);
    ASSERT_TRUE(s.a_poser);
    // An empty titre inside a filled a_poser means that the former "↑ 1" goes away; an empty
    // a_poser means no change.
    EXPECT_EQ(s.a_poser->titre, std::nullopt);
    EXPECT_FALSE(cycle(etat, i, t).a_poser);
}

} // namespace
} // namespace velk::barre
