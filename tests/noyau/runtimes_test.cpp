/*
 * Checks the background runtime and the shell runtime: how many tasks run at once and on which
 * threads. The tests start coroutines on each runtime and wait for them with a time limit, reading
 * shared counters or the name of the current thread. Thread names are how a test tells which
 * runtime did the work, including for blocking calls.
 */
#include <filesystem>
#include <fstream>
#include <future>
#include <string>
#include <vector>

#include <pthread.h>

#include <gtest/gtest.h>

#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "noyau/fond.hpp"
#include "noyau/runtime_coquille.hpp"
#include "socle/canal.hpp"
#include "socle/outils_socle.hpp"
#include "socle/runtime.hpp"

namespace velk {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using essais::attendre_que;

// Linux limits a thread name to 15 characters and a terminator, so 32 bytes are enough; the zeroed
// buffer gives an empty string if the call fails.
std::string nom_du_fil() {
    char nom[32] = {};
    pthread_getname_np(pthread_self(), nom, sizeof nom);
    return nom;
}

// Tasks in progress and tasks actually running are counted apart: all 40 may be suspended
// together, but no more than two may hold a worker at the same moment.
TEST(Fond, AuPlusDeuxTachesAuMemeInstantEtToutesTournent) {
    constexpr int TACHES = 40;
    struct Compteurs {
        std::atomic<int> en_cours{0}, pic_en_cours{0}, actives{0}, pic_actives{0}, finies{0};
    };
    // Shared with every task, because a failed ASSERT leaves the test while tasks may still be
    // running and using the counters.
    auto c = std::make_shared<Compteurs>();
    socle::Canal<int> depart;
    auto noter_pic = [](std::atomic<int>& pic, int valeur) {
        int vu = pic.load();
        // A failed exchange reloads `vu`, so the loop ends once this value is stored or another
        // thread has stored one at least as high.
        while (valeur > vu && !pic.compare_exchange_weak(vu, valeur)) {
        }
    };
    for (int i = 0; i < TACHES; ++i) {
        // What the task needs comes in as parameters, which are copied into the coroutine's frame.
        // Captures would stay in the temporary lambda, destroyed before the task resumes.
        fond::lancer([](auto cs, auto porte, auto pic) -> asio::awaitable<void> {
            pic(cs->pic_en_cours, ++cs->en_cours);
            co_await porte.recevoir(); // all are in progress together before any goes on
            for (int tour = 0; tour < 5; ++tour) {
                pic(cs->pic_actives, ++cs->actives);
                // A busy wait keeps the worker occupied for 200 µs; a timer would suspend the task
                // and free the worker, and the peak would measure nothing.
                auto fin = std::chrono::steady_clock::now() + 200us;
                while (std::chrono::steady_clock::now() < fin) {
                }
                --cs->actives;
                // Goes back to the end of the queue with `actives` already lowered, so the tasks
                // take turns over the five rounds.
                co_await asio::post(asio::use_awaitable);
            }
            --cs->en_cours;
            ++cs->finies;
        }(c, depart, noter_pic));
    }
    ASSERT_TRUE(attendre_que([&] { return c->en_cours == TACHES; }));
    // Closing the channel releases all the waiting receivers at once, with no value sent.
    depart.fermer();
    ASSERT_TRUE(attendre_que([&] { return c->finies == TACHES; }));
    EXPECT_EQ(c->pic_en_cours, TACHES);
    EXPECT_LE(c->pic_actives, 2);
    EXPECT_GE(c->pic_actives, 1);
}

TEST(Fond, TousSesFilsSeNommentVelkFond) {
    auto noms =
        essais::demarrer(fond::executeur(), []() -> asio::awaitable<std::vector<std::string>> {
            std::vector<std::string> vus{nom_du_fil()};
            // The name is read on the blocking thread, then once more after the return to a
            // worker.
            vus.push_back(co_await socle::bloquant([] { return nom_du_fil(); }));
            vus.push_back(nom_du_fil()); // back on a worker
            co_return vus;
        }());
    ASSERT_TRUE(essais::pret(noms));
    for (const auto& nom : noms.get()) {
        EXPECT_EQ(nom, "velk-fond");
    }
    // Two workers, and blocking threads as the work needed them, four at most.
    int nommes = 0;
    // Each entry is a thread of this process, and its `comm` file holds the thread's name.
    for (const auto& fil : std::filesystem::directory_iterator("/proc/self/task")) {
        std::ifstream comm(fil.path() / "comm");
        std::string nom;
        std::getline(comm, nom);
        nommes += nom == "velk-fond" ? 1 : 0;
    }
    // At least the two workers and the one blocking thread used above; at most two workers and
    // four blocking threads.
    EXPECT_GE(nommes, 3);
    EXPECT_LE(nommes, 6);
    auto fond = fond::runtime_de_fond();
    ASSERT_TRUE(fond.has_value()) << fond.error();
    EXPECT_EQ(fond->get().pool_bloquant().fils_max(), 4U);
}

TEST(Coquille, LesTachesTournentSurSonRuntime) {
    auto runtime = main::runtime_coquille();
    ASSERT_TRUE(runtime.has_value()) << runtime.error();
    std::promise<std::string> nom;
    auto lu = nom.get_future();
    // The promise is moved into the coroutine's parameter, so it lives in the frame until the name
    // has been set.
    main::lancer_coquille([](std::promise<std::string> p) -> asio::awaitable<void> {
        p.set_value(co_await socle::bloquant([] { return nom_du_fil(); }));
    }(std::move(nom)));
    ASSERT_TRUE(essais::pret(lu));
    EXPECT_EQ(lu.get(), "velk-coquille");
}

} // namespace
} // namespace velk
