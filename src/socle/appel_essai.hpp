#pragma once
// A test seam: a callable that a test puts in place and the code calls at one point, if any.

#include <functional>
#include <mutex>
#include <utility>

namespace velk::socle {

template <class... A> class AppelEssai {
public:
    // An empty callable removes the seam.
    void poser(std::function<void(A...)> appel) {
        std::lock_guard verrou(verrou_);
        appel_ = std::move(appel);
    }
    // Calls the seam, if any, outside the lock.
    void appeler(A... a) const {
        std::function<void(A...)> appel;
        {
            std::lock_guard verrou(verrou_);
            appel = appel_;
        }
        if (appel) {
            appel(a...);
        }
    }

private:
    mutable std::mutex verrou_;
    std::function<void(A...)> appel_;
};

} // namespace velk::socle
