#include "app/travaux.hpp"

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "socle/horloge_asio.hpp"
#include "socle/runtime.hpp"
#include "soutien/attendre.hpp"

namespace velk::main {
namespace {

namespace horloge = socle::horloge;
using namespace std::chrono_literals;

socle::Runtime::Options options() {
    return {.nom = "essai-travaux", .fils = 2, .fils_bloquants = 1, .demarrer_fil = {}};
}

// When each pass started and ended, counted from the start of the test.
struct Chronique {
    std::mutex verrou;
    std::vector<std::pair<horloge::Duree, horloge::Duree>> passes;
    horloge::Instant depart = horloge::maintenant();

    Passe passe(horloge::Duree duree) {
        return [this, duree]() -> boost::asio::awaitable<void> {
            const auto debut = horloge::maintenant() - depart;
            co_await horloge::dormir(duree);
            std::lock_guard v(verrou);
            passes.emplace_back(debut, horloge::maintenant() - depart);
        };
    }
    std::size_t nombre() {
        std::lock_guard v(verrou);
        return passes.size();
    }
    // The pass runs on a worker once its sleeper is woken: give it a bounded moment to end.
    bool attendre_passes(std::size_t n) {
        const auto limite = std::chrono::steady_clock::now() + 10s;
        while (nombre() < n) {
            if (std::chrono::steady_clock::now() > limite) {
                return false;
            }
            std::this_thread::sleep_for(1ms);
        }
        return true;
    }
};

// Marks the end of a task, so that a test can wait for the point where it would go on.
boost::asio::awaitable<void> puis_finir(boost::asio::awaitable<void> tache,
                                        std::shared_ptr<std::atomic<bool>> finie) {
    co_await std::move(tache);
    finie->store(true);
}

TEST(Travaux, LaPasseDiffereeNAttendQueSesSixCentsSecondes) {
    horloge::Manuelle manuelle;
    socle::Runtime runtime(options());
    Chronique chronique;
    auto finie = std::make_shared<std::atomic<bool>>(false);
    runtime.lancer(puis_finir(passe_differee(ATTENTE_PASSE_STUDIO, chronique.passe(0s)), finie));
    ASSERT_TRUE(manuelle.attendre_dormeurs(1));

    // A run that ends within 600 s never reaches the pass: its wait is still asleep.
    manuelle.avancer(599s);
    EXPECT_EQ(manuelle.dormeurs(), 1U);
    manuelle.avancer(1s);
    ASSERT_TRUE(chronique.attendre_passes(1));
    EXPECT_EQ(chronique.passes[0].first, 600s);
    // Once only: after its pass the task ends, where another pass would have started a wait.
    ASSERT_TRUE(soutien::attendre_que([&] { return finie->load() || manuelle.dormeurs() > 0; }));
    EXPECT_TRUE(finie->load());
    EXPECT_EQ(manuelle.dormeurs(), 0U);
    EXPECT_EQ(chronique.nombre(), 1U);
}

TEST(Travaux, UnePasseLongueRepousseLaSuivante) {
    horloge::Manuelle manuelle;
    socle::Runtime runtime(options());
    Chronique chronique;
    // Each pass takes 400 s, longer than the pause.
    runtime.lancer(passes_espacees(PREMIER_SUIVI_BIBLIOTHEQUE, PAUSE_SUIVI_BIBLIOTHEQUE,
                                   chronique.passe(400s)));
    ASSERT_TRUE(manuelle.attendre_dormeurs(1));
    manuelle.avancer(2000s);
    ASSERT_TRUE(manuelle.attendre_dormeurs(1));
    const std::vector<std::pair<horloge::Duree, horloge::Duree>> attendues = {
        {120s, 520s}, {820s, 1220s}, {1520s, 1920s}};
    std::lock_guard v(chronique.verrou);
    EXPECT_EQ(chronique.passes, attendues);
}

} // namespace
} // namespace velk::main
