#include "noyau/dormir.hpp"

#include <condition_variable>
#include <mutex>

namespace velk::main {

bool dormir_sauf_arret(const std::stop_token& arret, socle::horloge::Duree duree) {
    std::mutex verrou;
    std::condition_variable cv;
    // Taken under the lock so that the wake-up cannot fall between the test and the wait.
    std::stop_callback reveil(arret, [&] {
        std::lock_guard v(verrou);
        cv.notify_all();
    });
    std::unique_lock v(verrou);
    return !socle::horloge::attendre_condition_pendant(v, cv, duree,
                                                       [&] { return arret.stop_requested(); });
}

} // namespace velk::main
