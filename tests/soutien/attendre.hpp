#pragma once
// The bounded wait of the tests: every wait on work that runs elsewhere ends, held or not.

#include <chrono>
#include <functional>
#include <thread>

namespace velk::soutien {

// Polls `condition` in real time until it holds (true) or `limite` has passed (false).
inline bool attendre_que(const std::function<bool()>& condition,
                         std::chrono::milliseconds limite = std::chrono::seconds(20)) {
    const auto fin = std::chrono::steady_clock::now() + limite;
    while (!condition()) {
        if (std::chrono::steady_clock::now() >= fin) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

} // namespace velk::soutien
