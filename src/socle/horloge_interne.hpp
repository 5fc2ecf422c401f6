#pragma once
// Shared by the two halves of the clock (threads in horloge.cpp, tasks in horloge_asio.cpp).

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "socle/horloge.hpp"

namespace velk::socle::horloge::detail {

// One wait registered on hand-moved time.
struct Dormeur {
    virtual ~Dormeur() = default;
    // Called once, without the clock's lock, after the sleeper left the list. With `fin` the
    // hand-moved time is over and the rest of the wait continues in real time; otherwise it
    // returns once the woken party has settled (see Manuelle::avancer).
    virtual void reveiller(bool fin) = 0;
    // Identifies the execution context of a task's sleep, so that a context that goes away can
    // drop its sleepers; null for threads.
    virtual const void* contexte() const { return nullptr; }
};

using Cle = std::pair<Instant, std::uint64_t>;

enum class Inscription {
    reel,    // hand-moved time is off: wait in real time
    echu,    // the deadline has already been reached: do not wait
    inscrit, // registered under the given key
};
Inscription inscrire(std::shared_ptr<Dormeur> dormeur, Instant echeance, Cle& cle);
// True when this call took the sleeper off the list (it is then this caller's to complete).
bool retirer(const Cle& cle);
// Takes off, and returns, every sleeper of a context being destroyed.
std::vector<std::shared_ptr<Dormeur>> retirer_contexte(const void* contexte);

bool manuelle_active();

// `instant + duree`, held at Instant::max() rather than overflowing ("sleep for ever").
Instant plus(Instant instant, Duree duree);

// True when a socle::Runtime runs this execution context with threads of its own (defined
// with the run times).
bool contexte_servi(const void* contexte);

// Real steady time for a monotonic reading (the two differ once hand-moved time has ended).
std::chrono::steady_clock::time_point reel(Instant instant);

// Wakes whoever waits in `attendre_calme`.
void notifier_calme();
// Waits (for real) until `fait()` holds or `limite` has passed.
bool attendre_calme(const std::function<bool()>& fait, std::chrono::milliseconds limite);

} // namespace velk::socle::horloge::detail
