/*
 * Checks in which order the semaphore serves its waiters, what a cancelled or timed-out wait
 * leaves behind, and that the async mutex has one holder at a time. The ordering and cancellation
 * tests step an `io_context` by hand with `poll()`, so everything happens on the test thread and
 * the counts between two steps are exact. The other two use a real run time and need bounded waits
 * before they read shared state.
 */
#include "socle/semaphore.hpp"

#include <atomic>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "outils_socle.hpp"
#include "socle/faute.hpp"
#include "socle/horloge_asio.hpp"
#include "socle/runtime.hpp"

namespace velk {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

// Tasks of one test that take permits and keep them until the test lets them go.
struct Preneurs {
    // The counts in the tests that use this struct all rest on these 3 permits.
    socle::Semaphore semaphore{3};
    std::vector<std::string> ordre;
    // Erasing an entry destroys its permit object, which gives the permits back to the semaphore.
    std::map<std::string, socle::Permis> tenus;
    std::map<std::string, std::string> erreurs;

    // The name is taken by value so that the coroutine frame owns it; `p` is only a pointer and
    // must outlive the task.
    static asio::awaitable<void> prendre(Preneurs* p, std::string nom, std::size_t n) {
        try {
            auto permis = co_await p->semaphore.acquerir(n);
            p->ordre.push_back(nom);
            // Moved into the map so that the permits outlast the coroutine; left in the local,
            // they would go back as soon as it ended.
            p->tenus[nom] = std::move(permis);
        } catch (const boost::system::system_error& e) {
            // The error is kept here and the task ends normally, so a cancelled wait is not passed
            // on as a failure.
            p->erreurs[nom] = e.code() == asio::error::operation_aborted ? "annulé" : e.what();
        }
    }
};

TEST(Semaphore, UnGrandDemandeurEnTeteRetientLesPetitsQuiSuivent) {
    asio::io_context contexte;
    // A context that runs out of work counts as stopped, and later calls to `poll()` would run
    // nothing until a restart.
    auto garde = asio::make_work_guard(contexte); // stepped by poll() without running dry
    Preneurs p;
    socle::lancer(contexte.get_executor(), Preneurs::prendre(&p, "A", 1));
    socle::lancer(contexte.get_executor(), Preneurs::prendre(&p, "D", 1));
    // Lets A and D take their permits before B and C ask: 3 - 1 - 1 leaves 1.
    contexte.poll();
    socle::lancer(contexte.get_executor(), Preneurs::prendre(&p, "B", 3));
    socle::lancer(contexte.get_executor(), Preneurs::prendre(&p, "C", 1));
    contexte.poll();
    // A permit is free, yet C waits behind B, both when it arrives...
    EXPECT_EQ(p.ordre, (std::vector<std::string>{"A", "D"}));
    EXPECT_EQ(p.semaphore.disponibles(), 1U);
    EXPECT_EQ(p.semaphore.en_attente(), 2U);
    // The immediate attempt may not pass the queue either, although one permit is free.
    EXPECT_FALSE(p.semaphore.essayer_acquerir(1).has_value());

    // ...and when permits come back that are still too few for B.
    p.tenus.erase("D");
    contexte.poll();
    EXPECT_EQ(p.ordre, (std::vector<std::string>{"A", "D"}));
    EXPECT_EQ(p.semaphore.disponibles(), 2U);

    // 2 + 1 makes the 3 that B needs. B takes them all, so C goes on waiting.
    p.tenus.erase("A");
    contexte.poll();
    EXPECT_EQ(p.ordre, (std::vector<std::string>{"A", "D", "B"}));
    EXPECT_EQ(p.semaphore.disponibles(), 0U);

    // B gives back 3 and C takes 1, which leaves 2.
    p.tenus.erase("B");
    contexte.poll();
    EXPECT_EQ(p.ordre, (std::vector<std::string>{"A", "D", "B", "C"}));
    EXPECT_EQ(p.semaphore.disponibles(), 2U);
    p.tenus.clear();
    EXPECT_EQ(p.semaphore.disponibles(), 3U);
}

TEST(Semaphore, UneAttenteAnnuleeQuitteLaFileEtLaisseServirLaSuite) {
    asio::io_context contexte;
    auto garde = asio::make_work_guard(contexte); // stepped by poll() without running dry
    Preneurs p;
    asio::cancellation_signal annulation;
    socle::lancer(contexte.get_executor(), Preneurs::prendre(&p, "A", 1));
    contexte.poll();
    // Started with `co_spawn` directly because the cancellation slot has to be bound to the
    // completion handler.
    asio::co_spawn(contexte, Preneurs::prendre(&p, "B", 3),
                   asio::bind_cancellation_slot(annulation.slot(), [](std::exception_ptr e) {
                       if (e) {
                           socle::signaler_panique(e, std::source_location::current());
                       }
                   }));
    socle::lancer(contexte.get_executor(), Preneurs::prendre(&p, "C", 2));
    contexte.poll();
    ASSERT_EQ(p.ordre, (std::vector<std::string>{"A"}));

    // Coroutines started by `co_spawn` react to terminal cancellation by default.
    annulation.emit(asio::cancellation_type::terminal);
    contexte.poll();
    EXPECT_EQ(p.erreurs["B"], "annulé");
    // No permit came back: A holds 1 and 2 were free all along. C gets them because B no longer
    // stands in front of it.
    EXPECT_EQ(p.ordre, (std::vector<std::string>{"A", "C"}));
    EXPECT_EQ(p.semaphore.en_attente(), 0U);
    EXPECT_EQ(p.semaphore.disponibles(), 0U);
}

TEST(Semaphore, UnDelaiDepasseNeGardeNiPlaceNiPermis) {
    socle::horloge::Manuelle manuelle;
    socle::Runtime runtime(
        {.nom = "essai-sem", .fils = 1, .fils_bloquants = 1, .demarrer_fil = {}});
    socle::Semaphore semaphore(3);
    // Leaves 1 permit free, so the request for 3 below has to wait.
    auto occupe = semaphore.essayer_acquerir(2);
    ASSERT_TRUE(occupe);
    auto essai =
        essais::demarrer(runtime.executeur(), [](socle::Semaphore s) -> asio::awaitable<bool> {
            // The semaphore was passed by value, yet the copy shares its state: the test sees this
            // wait through its own object.
            auto permis = co_await socle::horloge::dans_le_delai(30s, s.acquerir(3));
            co_return permis.has_value();
        }(semaphore));
    // Both the sleeper and the queued request must be in place before the clock moves. A delay
    // begun after the advance would still have its full 30 s to run.
    ASSERT_TRUE(manuelle.attendre_dormeurs(1));
    ASSERT_TRUE(essais::attendre_que([&] { return semaphore.en_attente() == 1; }));
    manuelle.avancer(30s);
    ASSERT_TRUE(essais::pret(essai));
    EXPECT_FALSE(essai.get());
    EXPECT_EQ(semaphore.en_attente(), 0U);
    // 1 + 2 gives 3 again; a permit kept by the timed-out request would show as a lower count.
    occupe.reset();
    EXPECT_EQ(semaphore.disponibles(), 3U);
}

TEST(MutexAsync, UnSeulDetenteurMemeAuTraversDesSuspensions) {
    socle::Runtime runtime(
        {.nom = "essai-mutex", .fils = 4, .fils_bloquants = 1, .demarrer_fil = {}});
    struct Etat {
        socle::MutexAsync mutex;
        std::atomic<int> dedans{0}, violations{0}, passages{0}, finies{0};
    };
    // Each task holds a share, so the state lives as long as the last of them.
    auto etat = std::make_shared<Etat>();
    constexpr int TACHES = 32, TOURS = 20;
    for (int i = 0; i < TACHES; ++i) {
        runtime.lancer([](std::shared_ptr<Etat> e) -> asio::awaitable<void> {
            for (int t = 0; t < TOURS; ++t) {
                auto verrou = co_await e->mutex.verrouiller();
                // Counts the tasks inside the lock; anything but 1 means that two hold it
                // together.
                if (++e->dedans != 1) {
                    ++e->violations;
                }
                // Held across a suspension: the point of an async mutex.
                co_await asio::post(asio::use_awaitable);
                ++e->passages;
                // Must come before `verrou` is released at the end of the turn, or the next holder
                // could count 2.
                --e->dedans;
            }
            ++e->finies;
        }(etat));
    }
    // `finies` rises after a task's last lock is gone, so once it reaches 32 the mutex must be
    // free for the attempt below.
    ASSERT_TRUE(essais::attendre_que([&] { return etat->finies == TACHES; }));
    EXPECT_EQ(etat->violations, 0);
    // 32 tasks of 20 turns make 640 passages.
    EXPECT_EQ(etat->passages, TACHES * TOURS);
    EXPECT_TRUE(etat->mutex.essayer_verrouiller().has_value());
}

} // namespace
} // namespace velk
