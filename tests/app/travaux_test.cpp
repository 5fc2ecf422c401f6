#include "app/travaux.hpp"

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "socle/horloge_asio.hpp"
#include "socle/runtime.hpp"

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

TEST(Travaux, LaPasseDiffereeNAttendQueSesSixCentsSecondes) {
    horloge::Manuelle manuelle;
    socle::Runtime runtime(options());
    Chronique chronique;
    runtime.lancer(passe_differee(ATTENTE_PASSE_STUDIO, chronique.passe(0s)));
    ASSERT_TRUE(manuelle.attendre_dormeurs(1));

    // A run that ends within 600 s never reaches the pass.
    manuelle.avancer(599s);
    EXPECT_EQ(chronique.nombre(), 0U);
    manuelle.avancer(1s);
    ASSERT_TRUE(chronique.attendre_passes(1));
    EXPECT_EQ(chronique.passes[0].first, 600s);
    // Once only.
    manuelle.avancer(24h);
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
