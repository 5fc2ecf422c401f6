/*
 * Checks the clock that coroutines and plain threads sleep on, with time moved by hand through a
 * Manuelle object. A test creates that object, starts sleepers, waits in attendre_dormeurs until
 * they are registered, then calls avancer and looks at who woke and at what time. The registration
 * wait has to come before the advance, or a sleeper would start counting from the later time.
 * Wakes are collected in a Journal, or seen through a future or a joined thread. One test drops
 * the manual clock halfway, to check the passage back to real time.
 */
#include "socle/horloge.hpp"

#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "outils_socle.hpp"
#include "socle/canal.hpp"
#include "socle/horloge_asio.hpp"
#include "soutien/executer.hpp"

namespace velk {
namespace {

namespace asio = boost::asio;
namespace horloge = socle::horloge;
using namespace std::chrono_literals;
using essais::attendre_que;

struct Reveil {
    std::string nom;
    horloge::Duree quand; // since the start of hand-moved time
};

// Written by the runtime's threads or a dedicated thread and read by the test's thread, so both
// methods take the lock. lire returns a copy, which the caller can walk without holding it.
class Journal {
public:
    void noter(std::string nom, horloge::Instant depart) {
        std::lock_guard v(verrou_);
        // Stores the clock's reading at the wake, not the length of the sleep. It shows whether
        // time stopped at each deadline during a long advance: a 10 s sleeper must note 10 s even
        // when the clock goes on to 60 s.
        reveils_.push_back({std::move(nom), horloge::maintenant() - depart});
    }
    std::vector<Reveil> lire() {
        std::lock_guard v(verrou_);
        return reveils_;
    }

private:
    std::mutex verrou_;
    std::vector<Reveil> reveils_;
};

socle::Runtime::Options options(const char* nom, std::size_t fils) {
    return {.nom = nom, .fils = fils, .fils_bloquants = 1, .demarrer_fil = {}};
}

TEST(Horloge, LesDormeursSEveillentDansLOrdreDesEcheances) {
    horloge::Manuelle manuelle;
    socle::Runtime runtime(options("essai-horloge", 2));
    auto depart = horloge::maintenant();
    Journal journal;
    // The coroutine reaches its captures through this closure object, so the closure has to stay
    // alive until the last task has finished.
    auto dormeur = [&](std::string nom, horloge::Duree duree) -> asio::awaitable<void> {
        co_await horloge::dormir(duree);
        journal.noter(nom, depart);
    };
    // A task that sleeps again within the advanced span is woken again, in its place.
    auto deux_fois = [&]() -> asio::awaitable<void> {
        co_await horloge::dormir(15s);
        journal.noter("boucle", depart);
        // Counts from the first wake, so it ends at 15 + 15 = 30 s and ties with "c".
        co_await horloge::dormir(15s);
        journal.noter("boucle", depart);
    };
    // attendre_dormeurs is given the total asleep, not the newcomers. Nobody wakes during the
    // launches, so the expected total grows by one each time.
    std::size_t inscrits = 0;
    auto lancer = [&](asio::awaitable<void> tache) {
        runtime.lancer(std::move(tache));
        // Fixes the arrival order, which breaks ties between equal deadlines.
        ASSERT_TRUE(manuelle.attendre_dormeurs(++inscrits));
    };
    // Launched out of deadline order, so the wake order can't simply mirror the launches. At 30 s
    // "c" precedes "boucle", whose second sleep is registered at 15 s, long after that of "c".
    lancer(dormeur("c", 30s));
    lancer(dormeur("a1", 10s));
    lancer(deux_fois());
    lancer(dormeur("b", 20s));
    lancer(dormeur("a2", 10s));

    // One second short of the earliest deadline, so nobody may wake yet.
    manuelle.avancer(9s);
    EXPECT_TRUE(journal.lire().empty());
    // Ends at 9 + 51 = 60 s, past the last deadline. The journal is read straight afterwards, so
    // avancer may return only once the woken tasks have run.
    manuelle.avancer(51s);

    auto reveils = journal.lire();
    std::vector<std::pair<std::string, horloge::Duree>> vus;
    for (auto& r : reveils) {
        vus.emplace_back(r.nom, r.quand);
    }
    std::vector<std::pair<std::string, horloge::Duree>> attendus{
        {"a1", 10s}, {"a2", 10s}, {"boucle", 15s}, {"b", 20s}, {"c", 30s}, {"boucle", 30s}};
    EXPECT_EQ(vus, attendus);
    EXPECT_EQ(horloge::maintenant() - depart, 60s);
    EXPECT_EQ(manuelle.dormeurs(), 0U);
}

TEST(Horloge, UnFilDedieDortSurLeTempsManuel) {
    horloge::Manuelle manuelle;
    auto depart = horloge::maintenant();
    Journal journal;
    std::thread fil([&] {
        // The thread goes back to sleep twice within the single 180 s advance. The clock must wait
        // for it to register again after a wake, otherwise the later readings would not be 120 s
        // and 180 s.
        for (int i = 0; i < 3; ++i) {
            horloge::dormir_bloquant(60s);
            journal.noter("fil", depart);
        }
    });
    ASSERT_TRUE(manuelle.attendre_dormeurs(1));
    manuelle.avancer(180s);
    fil.join();
    auto reveils = journal.lire();
    ASSERT_EQ(reveils.size(), 3U);
    EXPECT_EQ(reveils[0].quand, 60s);
    EXPECT_EQ(reveils[1].quand, 120s);
    EXPECT_EQ(reveils[2].quand, 180s);
}

TEST(Horloge, LeMurAvanceAvecLeTempsManuel) {
    auto mur_depart = std::chrono::sys_days{std::chrono::year{2024} / 3 / 1};
    horloge::Manuelle manuelle(mur_depart);
    EXPECT_EQ(horloge::mur(), mur_depart);
    manuelle.avancer(90min);
    EXPECT_EQ(horloge::mur(), mur_depart + 90min);
}

TEST(Horloge, ApresLeTempsManuelLesDormeursFinissentEnTempsReelEtLeTempsNeRecule) {
    socle::Runtime runtime(options("essai-horloge", 1));
    // Declared outside the block because they are used after the manual clock is destroyed at its
    // end.
    std::future<void> fini;
    horloge::Instant lu_en_manuel;
    {
        horloge::Manuelle manuelle;
        fini = essais::demarrer(runtime.executeur(), []() -> asio::awaitable<void> {
            // The manual advance uses up the hour and leaves 5 ms for real time.
            co_await horloge::dormir(1h + 5ms);
        }());
        ASSERT_TRUE(manuelle.attendre_dormeurs(1));
        manuelle.avancer(1h);
        lu_en_manuel = horloge::maintenant();
        EXPECT_EQ(fini.wait_for(0s), std::future_status::timeout);
    }
    // What was left of the wait (5 ms) runs in real time.
    ASSERT_TRUE(essais::pret(fini));
    EXPECT_GE(horloge::maintenant(), lu_en_manuel);
}

TEST(Horloge, AvancerDepuisLaTacheMemeReveilleLesAutresSurLeChamp) {
    horloge::Manuelle manuelle;
    auto ordre = soutien::executer([&]() -> asio::awaitable<std::vector<int>> {
        auto executeur = co_await asio::this_coro::executor;
        auto vus = std::make_shared<std::vector<int>>();
        // The longer sleeper starts first, so the result {1, 2} can only come from the deadlines.
        for (int i : {2, 1}) {
            socle::lancer(executeur, [](int n, auto v) -> asio::awaitable<void> {
                co_await horloge::dormir(std::chrono::seconds(n));
                v->push_back(n);
            }(i, vus));
        }
        // Yields once so that the two tasks just launched can reach their sleep before time moves.
        co_await asio::post(asio::use_awaitable);
        manuelle.avancer(2s);
        // Nothing is awaited after avancer, so both wakes must have run before it returned.
        co_return *vus;
    }());
    EXPECT_EQ(ordre, (std::vector<int>{1, 2}));
}

TEST(Horloge, LeDelaiCoupeCeQuiTraineEtLaisseVoirLesErreurs) {
    horloge::Manuelle manuelle;
    socle::Runtime runtime(options("essai-delai", 1));
    socle::Canal<int> canal;

    // Parameters, not captures: the closure is gone by the time the task runs.
    auto trop_long =
        essais::demarrer(runtime.executeur(), [](socle::Canal<int> c) -> asio::awaitable<bool> {
            auto r = co_await horloge::dans_le_delai(5s, c.recevoir());
            co_return r.has_value();
        }(canal));
    ASSERT_TRUE(manuelle.attendre_dormeurs(1));
    // 4 s of the 5 s limit: the race is still open. The next second closes it with an empty
    // result.
    manuelle.avancer(4s);
    EXPECT_EQ(trop_long.wait_for(0s), std::future_status::timeout);
    manuelle.avancer(1s);
    ASSERT_TRUE(essais::pret(trop_long));
    EXPECT_FALSE(trop_long.get());

    // A failure comes through at once, not when the limit runs out.
    auto en_erreur = essais::demarrer(runtime.executeur(), []() -> asio::awaitable<void> {
        // Time isn't advanced here, so the 300 s limit can't expire and the future becomes ready
        // through the exception alone.
        co_await horloge::dans_le_delai(300s, []() -> asio::awaitable<void> {
            co_await asio::post(asio::use_awaitable);
            throw std::runtime_error("refusé");
        }());
    }());
    ASSERT_TRUE(essais::pret(en_erreur));
    EXPECT_THROW(en_erreur.get(), std::runtime_error);

    auto a_temps =
        essais::demarrer(runtime.executeur(), [](socle::Canal<int> c) -> asio::awaitable<int> {
            auto r = co_await horloge::dans_le_delai(5s, c.recevoir());
            // There are two levels to unwrap: the outer one is empty when the limit ran out, the
            // inner one when recevoir gave no value. Either way -1 comes out, which can't be
            // mistaken for the 7 sent below.
            co_return r&&* r ? **r : -1;
        }(canal));
    ASSERT_TRUE(manuelle.attendre_dormeurs(1));
    int sept = 7;
    ASSERT_TRUE(canal.essayer_envoyer(sept));
    ASSERT_TRUE(essais::pret(a_temps));
    EXPECT_EQ(a_temps.get(), 7);
    EXPECT_EQ(manuelle.dormeurs(), 0U); // the lost race took its timer off the clock
}

TEST(Horloge, AttendreUneConditionSeReveilleAuSignalOuALEcheance) {
    horloge::Manuelle manuelle;
    std::mutex m;
    std::condition_variable cv;
    bool drapeau = false;
    std::optional<bool> resultat;
    std::thread fil([&] {
        std::unique_lock v(m);
        resultat = horloge::attendre_condition_pendant(v, cv, 30s, [&] { return drapeau; });
    });
    ASSERT_TRUE(manuelle.attendre_dormeurs(1));
    // Reaches the deadline with the flag still down, so the wait returns the predicate's value,
    // false.
    manuelle.avancer(30s);
    fil.join();
    EXPECT_EQ(resultat, false);

    std::thread fil2([&] {
        std::unique_lock v(m);
        resultat = horloge::attendre_condition_pendant(v, cv, 30s, [&] { return drapeau; });
    });
    ASSERT_TRUE(manuelle.attendre_dormeurs(1));
    {
        // The flag changes under the mutex the waiter uses, so the change can't fall between its
        // check of the predicate and its going to sleep, where the signal would be lost.
        std::lock_guard v(m);
        drapeau = true;
    }
    cv.notify_all();
    // Time stands still in this half, so the thread can only end through the notification.
    fil2.join();
    EXPECT_EQ(resultat, true);
    EXPECT_EQ(manuelle.dormeurs(), 0U);
}

} // namespace
} // namespace velk
