/*
 * Runs the run time, the blocking pool, the panic reports and the create-once holder on real
 * threads and checks what comes out of them. Jobs and tasks report through atomics, futures and
 * collected lines, which the test thread reads after a bounded wait or a join. Latches hold jobs
 * at a known point so that counts can be read while they stand still. Where a thread must fail to
 * start, the test puts its own function in `demarrer_fil` and throws from it.
 */
#include "socle/runtime.hpp"

#include <algorithm>
#include <atomic>
#include <future>
#include <latch>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include <pthread.h>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "noyau/fond.hpp"
#include "outils_socle.hpp"
#include "socle/faute.hpp"
#include "socle/panique.hpp"
#include "socle/pool_bloquant.hpp"
#include "socle/une.hpp"

namespace velk {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using essais::attendre_que;

// Collects the panic lines for the length of a test.
class Paniques {
public:
    // The reporter keeps `this`, so the object has to stay in place until the destructor takes the
    // reporter out. The lock is there because lines come from whichever thread caught the
    // exception.
    Paniques() {
        socle::definir_rapporteur_panique([this](std::string_view ligne) {
            std::lock_guard v(verrou_);
            lignes_.emplace_back(ligne);
        });
    }
    ~Paniques() { socle::definir_rapporteur_panique(nullptr); }
    // Gives a copy made under the lock, so a caller can walk through it while other threads still
    // report.
    std::vector<std::string> lignes() {
        std::lock_guard v(verrou_);
        return lignes_;
    }

private:
    std::mutex verrou_;
    std::vector<std::string> lignes_;
};

TEST(Runtime, BloquantRendLaValeurSurLExecuteurDeLAppelant) {
    socle::Runtime runtime(
        {.nom = "essai-bloque", .fils = 1, .fils_bloquants = 2, .demarrer_fil = {}});
    auto& contexte = runtime.contexte();
    // The context goes in as a parameter and not as a capture: the coroutine frame copies its
    // parameters, while the lambda object is gone at the end of this statement.
    auto resultat = essais::demarrer(
        runtime.executeur(), [](asio::io_context* ctx) -> asio::awaitable<std::string> {
            auto travailleur = std::this_thread::get_id();
            auto ailleurs = co_await socle::bloquant(
                [travailleur] { return std::this_thread::get_id() != travailleur; });
            // Two things are checked: the job ran on another thread, and the coroutine then
            // resumed on a thread of the context.
            if (!ailleurs || !ctx->get_executor().running_in_this_thread()) {
                co_return "mauvais fil";
            }
            try {
                co_await socle::bloquant([]() -> int { throw std::runtime_error("disque plein"); });
            } catch (const std::runtime_error& e) {
                // An exception from the job must come back the same way as a value, on the
                // caller's executor.
                if (!ctx->get_executor().running_in_this_thread()) {
                    co_return "mauvais fil après l'erreur";
                }
                co_return e.what();
            }
            co_return "pas d'erreur";
        }(&contexte));
    ASSERT_TRUE(essais::pret(resultat));
    EXPECT_EQ(resultat.get(), "disque plein");
}

TEST(Runtime, UnFilRefuseNeLaisseRienTourner) {
    std::atomic<int> demarres{0}, finis{0};
    auto options = socle::Runtime::Options{
        .nom = "essai-refus", .fils = 2, .fils_bloquants = 2, .demarrer_fil = {}};
    options.demarrer_fil = [&](std::function<void()> corps) {
        // The first call starts a thread and brings the count to 1, so the second call throws
        // while one thread is already running.
        if (demarres == 1) {
            throw std::system_error(
                std::make_error_code(std::errc::resource_unavailable_try_again));
        }
        ++demarres;
        return std::thread([&finis, corps = std::move(corps)] {
            corps();
            // Counted only once `corps` has returned. Reading 1 right after the constructor threw
            // therefore shows that the started thread had ended by then.
            ++finis;
        });
    };
    EXPECT_THROW(socle::Runtime{options}, std::system_error);
    EXPECT_EQ(demarres, 1); // the blocking threads wait for work
    EXPECT_EQ(finis, 1);    // joined before the failure came back
}

TEST(PoolBloquant, SesFilsViennentAvecLeTravailSansPasserLeMaximumEtPartentAuRepos) {
    // The idle time is short because the test waits for the threads to leave by themselves.
    socle::PoolBloquant pool(
        {.nom = "essai-pool", .fils_max = 2, .garde = 50ms, .demarrer_fil = {}});
    EXPECT_EQ(pool.fils(), 0U);
    std::atomic<int> en_cours{0}, pic{0}, finis{0};
    std::latch porte(1);
    for (int i = 0; i < 5; ++i) {
        pool.poster([&] {
            int n = ++en_cours;
            // Raises `pic` to `n` unless it is already as high. A failed exchange reloads `vu`, so
            // with n = 1 the loop ends as soon as another job has stored 2.
            int vu = pic.load();
            while (n > vu && !pic.compare_exchange_weak(vu, n)) {
            }
            porte.wait();
            --en_cours;
            ++finis;
        });
    }
    // Five jobs for two threads: two stop at the latch and three stay queued, so the count holds
    // at 2 until the latch opens.
    ASSERT_TRUE(attendre_que([&] { return en_cours == 2; }));
    EXPECT_EQ(pool.fils(), 2U);
    porte.count_down();
    ASSERT_TRUE(attendre_que([&] { return finis == 5; }));
    // Read after all five jobs, so it also covers the three that ran once the latch was open.
    EXPECT_EQ(pic, 2);
    // Left without work, the threads end; new work brings one back.
    ASSERT_TRUE(attendre_que([&] { return pool.fils() == 0; }));
    std::promise<std::string> nom;
    auto lu = nom.get_future();
    // Linux keeps at most 15 characters of a thread name; this one has 10 and comes back whole.
    pool.poster([&nom] {
        char n[32] = {};
        pthread_getname_np(pthread_self(), n, sizeof n);
        nom.set_value(n);
    });
    ASSERT_EQ(lu.wait_for(10s), std::future_status::ready);
    EXPECT_EQ(lu.get(), "essai-pool");
}

TEST(PoolBloquant, UnFilRefuseFaitAttendreLeTravailOuLeRefuseSansAucunFil) {
    // Declared before the pool, whose thread starter reads it by reference.
    std::atomic<bool> refuser{true};
    socle::PoolBloquant pool({.nom = "essai-refus",
                              .fils_max = 2,
                              .garde = 10s,
                              .demarrer_fil = [&](std::function<void()> corps) {
                                  if (refuser) {
                                      throw std::system_error(std::make_error_code(
                                          std::errc::resource_unavailable_try_again));
                                  }
                                  return std::thread(std::move(corps));
                              }});
    std::atomic<int> finis{0};
    // No thread at all: nobody would run it.
    EXPECT_THROW(pool.poster([&] { ++finis; }), std::system_error);
    // Lets exactly one thread start; its job then stays at the latch, so the thread cannot take
    // the next job yet.
    refuser = false;
    std::latch porte(1);
    pool.poster([&] {
        porte.wait();
        ++finis;
    });
    refuser = true;
    // One thread runs: the second job waits for it.
    EXPECT_NO_THROW(pool.poster([&] { ++finis; }));
    EXPECT_EQ(pool.fils(), 1U);
    porte.count_down();
    // Two, from the held job and the one queued behind it; the job whose post threw is not
    // expected to run.
    ASSERT_TRUE(attendre_que([&] { return finis == 2; }));
}

TEST(Panique, UneExceptionEchappeeDonneUneLigneEtLeProgrammeContinue) {
    Paniques paniques;
    // Each case starts a failing body; the line names the place and the message.
    fond::lancer([]() -> asio::awaitable<void> {
        // Suspends first, so the exception leaves from a later resumption and not from the first
        // step of the task.
        co_await asio::post(asio::use_awaitable);
        throw socle::Faute("invariant brisé");
    }());
    // Must stay directly above the `fond::lancer` call, since the report is expected to name the
    // line of that call.
    int ligne_lancer = __LINE__ + 1;
    fond::lancer([]() -> asio::awaitable<void> {
        throw std::runtime_error("état inattendu");
        // Never reached, but it makes the lambda a coroutine. Without it the exception would leave
        // the plain call, before `lancer` had a task to watch.
        co_return;
    }());
    // An exception that leaves a bare thread function ends the process; the wrapper turns it into
    // a report and `join` returns normally.
    std::thread(socle::corps_protege([] { throw std::out_of_range("indice 7"); })).join();

    ASSERT_TRUE(attendre_que([&] { return paniques.lignes().size() == 3; }));
    // The process goes on, and so does the run time.
    auto encore =
        essais::demarrer(fond::executeur(), []() -> asio::awaitable<int> { co_return 42; }());
    ASSERT_TRUE(essais::pret(encore));
    EXPECT_EQ(encore.get(), 42);

    auto lignes = paniques.lignes();
    ASSERT_EQ(lignes.size(), 3U);
    // Searches by ending because the failing bodies run on different threads and their lines may
    // come in any order. Gives an empty string when no line matches.
    auto ligne_finissant_par = [&](std::string_view fin) {
        auto it = std::find_if(lignes.begin(), lignes.end(),
                               [&](const std::string& l) { return l.ends_with(fin); });
        return it == lignes.end() ? std::string() : *it;
    };
    for (const auto& l : lignes) {
        EXPECT_TRUE(l.starts_with("panique : tests/socle/runtime_test.cpp:")) << l;
    }
    EXPECT_FALSE(ligne_finissant_par(": invariant brisé").empty());
    EXPECT_FALSE(ligne_finissant_par(": indice 7").empty());
    // An exception without a place of its own is placed where its task was started.
    auto sans_lieu = ligne_finissant_par(": état inattendu");
    // The colon after the number keeps a longer one from matching: 21 would otherwise be found in
    // 210.
    EXPECT_NE(sans_lieu.find(fmt::format("runtime_test.cpp:{}:", ligne_lancer)), std::string::npos)
        << sans_lieu;
    EXPECT_EQ(paniques.lignes().size(), 3U);
}

TEST(Panique, UneTerminaisonDitPourquoiAvantDArreter) {
    // This style runs the test program again for the child process, so threads left by earlier
    // tests do not disturb it.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // A thread started without protection: the one way left for an exception to end the process.
    EXPECT_DEATH(
        {
            socle::installer_terminaison();
            std::thread([] { throw std::runtime_error("fil sans protection"); }).join();
        },
        "panique : .*: fil sans protection");
}

TEST(Une, CreeUneSeuleFoisQuandTousDemandentEnsemble) {
    constexpr int FILS = 16;
    std::atomic<int> arrives{0}, creations{0};
    socle::Une<int> une([&] {
        // The wait below is bounded, so a missing thread makes the test slow but does not hang it.
        ++creations;
        // Holds the creation open until everyone is asking.
        attendre_que([&] { return arrives == FILS; }, 5s);
        return std::make_unique<int>(7);
    });
    std::latch ensemble(FILS);
    // Sized beforehand: each thread writes only its own element, and the test reads them after the
    // joins, so no lock is needed.
    std::vector<int*> vus(FILS);
    std::vector<std::thread> fils;
    for (int i = 0; i < FILS; ++i) {
        fils.emplace_back([&, i] {
            ensemble.arrive_and_wait();
            // Has to come before `obtenir`. The creating thread is itself one of the 16, and
            // counted later it would keep its own wait from being met.
            ++arrives;
            vus[i] = &une.obtenir();
        });
    }
    for (auto& f : fils) {
        f.join();
    }
    EXPECT_EQ(creations, 1);
    for (int* p : vus) {
        EXPECT_EQ(p, vus[0]);
    }
    EXPECT_EQ(*vus[0], 7);
}

TEST(Une, UneCreationRateeNeLaisseRienEtLaSuivanteRessaie) {
    int essais = 0;
    socle::Une<std::string> une([&] {
        if (++essais == 1) {
            throw std::system_error(
                std::make_error_code(std::errc::resource_unavailable_try_again));
        }
        return std::make_unique<std::string>("prêt");
    });
    EXPECT_THROW(une.obtenir(), std::system_error);
    // `si_cree` looks without creating, so the failed attempt must still read as null here.
    EXPECT_EQ(une.si_cree(), nullptr);
    EXPECT_EQ(une.obtenir(), "prêt");
    EXPECT_EQ(une.obtenir(), "prêt");
    // One failed call and one that worked; the last `obtenir` reused the value without calling the
    // function again.
    EXPECT_EQ(essais, 2);
}

} // namespace
} // namespace velk
