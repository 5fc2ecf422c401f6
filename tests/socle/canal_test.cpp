/*
 * Exercises a bounded channel between coroutines and threads: sends that wait for room, closing,
 * timed receives and the destruction of a context with waits pending. Copies of a channel share
 * one queue, which is why the tasks take it by value while the test keeps its own handle. Where
 * the order of steps matters, an io_context is polled by hand on the test's thread; elsewhere a
 * Runtime supplies the threads and the results come back through futures or shared vectors. Timed
 * waits follow a manual clock, which may be advanced only once the waiter is counted as asleep.
 */
#include "socle/canal.hpp"

#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include "outils_socle.hpp"
#include "socle/horloge.hpp"
#include "socle/runtime.hpp"

namespace velk {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

// Each answer is recorded only after its send completes, so the size of acceptes is the number of
// sends finished and a suspended send leaves no entry. The vector is shared so the test can read
// it while the task is still waiting.
asio::awaitable<void> envoyer_tous(socle::Canal<int> canal, std::vector<int> valeurs,
                                   std::shared_ptr<std::vector<bool>> acceptes) {
    for (int v : valeurs) {
        acceptes->push_back(co_await canal.envoyer(v));
    }
}

// Ends when recevoir gives an empty result, which happens once the channel is closed and its
// remaining values are read.
asio::awaitable<void> recevoir_tous(socle::Canal<int> canal,
                                    std::shared_ptr<std::vector<int>> recus) {
    while (auto v = co_await canal.recevoir()) {
        recus->push_back(*v);
    }
}

TEST(Canal, BorneRetientLEnvoyeurEtGardeLOrdre) {
    asio::io_context contexte;
    socle::Canal<int> canal(2);
    auto acceptes = std::make_shared<std::vector<bool>>();
    socle::lancer(contexte.get_executor(), envoyer_tous(canal, {1, 2, 3, 4, 5}, acceptes));
    // poll runs what is ready and returns without waiting, so the test can look at the channel
    // while the sender is suspended.
    contexte.poll();
    EXPECT_EQ(canal.taille(), 2U);
    EXPECT_EQ(acceptes->size(), 2U); // the third send waits for room

    auto recus = std::make_shared<std::vector<int>>();
    socle::lancer(contexte.get_executor(), recevoir_tous(canal, recus));
    contexte.poll();
    // Each receive frees a place and lets the sender go on: 1 and 2 come from the queue, then 3, 4
    // and 5 follow in order.
    EXPECT_EQ(*recus, (std::vector<int>{1, 2, 3, 4, 5}));
    EXPECT_EQ(acceptes->size(), 5U);
    // The receiver is still waiting for a sixth value; closing ends its loop so that run can
    // finish.
    canal.fermer();
    contexte.run();
}

TEST(Canal, FermerLaisseLireLeResteEtRefuseLesEnvois) {
    asio::io_context contexte;
    socle::Canal<int> canal(2);
    auto acceptes = std::make_shared<std::vector<bool>>();
    socle::lancer(contexte.get_executor(), envoyer_tous(canal, {1, 2, 3}, acceptes));
    contexte.poll();
    canal.fermer(); // the blocked third send is refused
    contexte.poll();
    EXPECT_EQ(*acceptes, (std::vector<bool>{true, true, false}));
    int encore = 9;
    EXPECT_FALSE(canal.essayer_envoyer(encore));

    auto recus = std::make_shared<std::vector<int>>();
    socle::lancer(contexte.get_executor(), recevoir_tous(canal, recus));
    contexte.restart(); // it ran out of work when the sender ended
    contexte.run();
    // The two values accepted before the close are still delivered; the refused 3 never entered
    // the queue.
    EXPECT_EQ(*recus, (std::vector<int>{1, 2}));
    // On a closed and empty channel even the blocking receive returns, with no value, instead of
    // waiting.
    EXPECT_EQ(canal.recevoir_bloquant(), std::nullopt);
}

TEST(Canal, RecevoirAvantDistingueLeDelaiDeLaFermeture) {
    socle::horloge::Manuelle manuelle;
    socle::Runtime runtime(
        {.nom = "essai-canal", .fils = 1, .fils_bloquants = 1, .demarrer_fil = {}});
    socle::Canal<std::string> canal;
    auto attendre = [&] {
        // The channel is passed as a parameter, not captured: parameters are copied into the
        // coroutine's frame, while captures would die with the temporary lambda before the task
        // resumes.
        return essais::demarrer(
            runtime.executeur(),
            [](socle::Canal<std::string> c)
                -> asio::awaitable<std::expected<std::string, socle::FinAttente>> {
                co_return co_await c.recevoir_avant(10s);
            }(canal));
    };
    auto expire = attendre();
    // Advancing before the waiter sleeps would set its 10 s deadline from the later time, and the
    // wait would not expire.
    ASSERT_TRUE(manuelle.attendre_dormeurs(1));
    manuelle.avancer(10s);
    ASSERT_TRUE(essais::pret(expire));
    EXPECT_EQ(expire.get(), std::unexpected(socle::FinAttente::delai));

    auto servi = attendre();
    // Time does not move here; waiting for the sleeper makes sure the value wakes a pending
    // receive and is not simply found in the queue.
    ASSERT_TRUE(manuelle.attendre_dormeurs(1));
    std::string mot = "bonjour";
    ASSERT_TRUE(canal.essayer_envoyer(mot));
    ASSERT_TRUE(essais::pret(servi));
    EXPECT_EQ(servi.get(), "bonjour");

    auto ferme = attendre();
    ASSERT_TRUE(manuelle.attendre_dormeurs(1));
    canal.fermer();
    ASSERT_TRUE(essais::pret(ferme));
    EXPECT_EQ(ferme.get(), std::unexpected(socle::FinAttente::ferme));
    // A wait ended by a value or by the close also withdraws its timer from the clock.
    EXPECT_EQ(manuelle.dormeurs(), 0U);
}

TEST(Canal, UnFilDedieAlimenteUneTacheEtAttendSurLHorloge) {
    socle::Runtime runtime(
        {.nom = "essai-canal", .fils = 2, .fils_bloquants = 1, .demarrer_fil = {}});
    socle::Canal<int> canal(4);
    auto recus = std::make_shared<std::vector<int>>();
    auto fini = essais::demarrer(runtime.executeur(), recevoir_tous(canal, recus));
    std::thread producteur([canal] {
        // 200 values through 4 places force the thread to block for room whenever the task falls
        // behind.
        for (int i = 0; i < 200; ++i) {
            canal.envoyer_bloquant(i);
        }
        // Without the close, recevoir_tous would wait for a 201st value and fini would never be
        // ready.
        canal.fermer();
    });
    producteur.join();
    ASSERT_TRUE(essais::pret(fini));
    ASSERT_EQ(recus->size(), 200U);
    for (int i = 0; i < 200; ++i) {
        EXPECT_EQ((*recus)[i], i);
    }

    // A thread's timed wait on an empty channel ends when hand-moved time reaches it.
    socle::horloge::Manuelle manuelle;
    socle::Canal<int> vide;
    std::optional<std::expected<int, socle::FinAttente>> resultat;
    std::thread consommateur([&] { resultat = vide.recevoir_bloquant_avant(1s); });
    ASSERT_TRUE(manuelle.attendre_dormeurs(1));
    manuelle.avancer(1s);
    // The join comes before the read of resultat, which the other thread writes.
    consommateur.join();
    EXPECT_EQ(resultat, std::unexpected(socle::FinAttente::delai));
}

// A context destroyed while tasks wait on a channel takes their waits with it, as it does its
// own timers: the tasks' frames (which hold the channel) are freed, and the channel lives on
// for whoever still holds it.
TEST(Canal, UnContexteDetruitLibereLesTachesQuiAttendent) {
    socle::Canal<int> canal(1);
    socle::Canal<int> plein(1);
    int un = 1;
    ASSERT_TRUE(plein.essayer_envoyer(un));
    // Each task holds a copy of this pointer in its frame, so faible expires only when all three
    // frames are destroyed.
    auto garde = std::make_shared<int>(0);
    const std::weak_ptr<int> faible = garde;
    {
        asio::io_context contexte;
        socle::lancer(contexte.get_executor(),
                      [](socle::Canal<int> c, std::shared_ptr<int>) -> asio::awaitable<void> {
                          (void)co_await c.recevoir();
                      }(canal, garde));
        socle::lancer(contexte.get_executor(),
                      [](socle::Canal<int> c, std::shared_ptr<int>) -> asio::awaitable<void> {
                          (void)co_await c.recevoir_avant(1h);
                      }(canal, garde));
        socle::lancer(contexte.get_executor(),
                      [](socle::Canal<int> c, std::shared_ptr<int>) -> asio::awaitable<void> {
                          (void)co_await c.envoyer(2);
                      }(plein, garde));
        // Drops the test's own reference; from here only the tasks keep the object alive.
        garde.reset();
        contexte.poll();
        ASSERT_FALSE(faible.expired()); // the three wait
    }
    EXPECT_TRUE(faible.expired());
    int deux = 2;
    // No abandoned receive takes the value: 2 goes into the queue and comes back out. In plein
    // only the original 1 is found, since the pending send of 2 went away with its task.
    EXPECT_TRUE(canal.essayer_envoyer(deux));
    EXPECT_EQ(canal.essayer_recevoir(), 2);
    EXPECT_EQ(plein.essayer_recevoir(), 1);
    EXPECT_EQ(plein.taille(), 0U);
}

} // namespace
} // namespace velk
