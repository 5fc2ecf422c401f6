// The wait of background deposits behind the openings in progress.

#include "ouvrir/ouvrir.hpp"

#include <future>

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include "socle/horloge.hpp"
#include "socle/runtime.hpp"
#include "soutien/attendre.hpp"

namespace velk::ouvrir {
namespace {

using namespace std::chrono_literals;

// The thread name is the one thing that differs between the runtimes below: "velk-fond" waits
// behind an opening, "velk-coquille" does not.
socle::Runtime::Options fils_nommes(std::string nom) {
    socle::Runtime::Options o;
    o.nom = std::move(nom);
    return o;
}

// Gives the moment, on the hand-moved clock, at which the wait let the coroutine go. The lambda
// captures nothing, so the coroutine can outlive the temporary closure it was started from.
std::future<socle::horloge::Instant> attendre_sur(socle::Runtime& runtime) {
    return boost::asio::co_spawn(
        runtime.executeur(),
        []() -> boost::asio::awaitable<socle::horloge::Instant> {
            co_await attendre_ouvertures();
            co_return socle::horloge::maintenant();
        }(),
        boost::asio::use_future);
}

TEST(AttendreOuvertures, SeulsLesFilsDeFondAttendentEtPas900Secondes) {
    socle::horloge::Manuelle manuelle;
    const auto debut = socle::horloge::maintenant();
    {
        // No opening in progress: a background worker goes on without sleeping.
        socle::Runtime fond(fils_nommes("velk-fond"));
        auto fin = attendre_sur(fond);
        ASSERT_EQ(fin.wait_for(10s), std::future_status::ready);
        EXPECT_EQ(fin.get(), debut);
    }
    // Held to the end of the test, so the last wait can end only by its own time limit.
    const auto marque = marquer_ouverture("p-sans-fin");
    {
        // Any other thread goes on at once, even during an opening.
        socle::Runtime autre(fils_nommes("velk-coquille"));
        auto fin = attendre_sur(autre);
        ASSERT_EQ(fin.wait_for(10s), std::future_status::ready);
        EXPECT_EQ(fin.get(), debut);
    }
    socle::Runtime fond(fils_nommes("velk-fond"));
    auto fin = attendre_sur(fond);
    int pas = 0;
    while (fin.wait_for(0s) != std::future_status::ready && pas < 1000) {
        // Time moves once the worker sleeps again; moved earlier, the step would be over before
        // the sleep began and the count would be wrong. A finished wait also ends this one, since
        // nothing sleeps any more.
        ASSERT_TRUE(soutien::attendre_que([&] {
            return manuelle.dormeurs() >= 1 || fin.wait_for(0s) == std::future_status::ready;
        }));
        if (fin.wait_for(0s) == std::future_status::ready) {
            break;
        }
        manuelle.avancer(1s);
        ++pas;
    }
    // 900 steps of 1 s; the bound of 1000 keeps a wait without limit from looping forever.
    EXPECT_EQ(pas, 900);
    EXPECT_EQ(fin.get() - debut, 900s);
}

} // namespace
} // namespace velk::ouvrir
