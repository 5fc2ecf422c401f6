#pragma once
// The one seam for time. Every reading and every wait of the program goes through here, so that
// a test can switch to hand-moved time and run a 1,800 s wait in microseconds, in a fixed order.
//
// This header is for everyone and stays free of Asio; the waits of coroutines are in
// "socle/horloge_asio.hpp".

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <mutex>

namespace velk::socle::horloge {

using Duree = std::chrono::steady_clock::duration;
using Instant = std::chrono::steady_clock::time_point; // monotonic
using InstantMur = std::chrono::system_clock::time_point;

// Monotonic reading. It never goes back, even when hand-moved time ends.
Instant maintenant();
// Wall reading (calendar time).
InstantMur mur();

// Waits of dedicated threads; never call them from a task (they block its worker thread).
void dormir_bloquant(Duree duree);
void dormir_bloquant_jusqu_a(Instant echeance);

// Waits on `cv` (with `verrou` held, as std::condition_variable::wait_until) until `pret` holds
// or the clock reaches `echeance`; returns `pret()`. Those who change what `pret` reads must
// notify `cv`.
bool attendre_condition(std::unique_lock<std::mutex>& verrou, std::condition_variable& cv,
                        Instant echeance, const std::function<bool()>& pret);
bool attendre_condition_pendant(std::unique_lock<std::mutex>& verrou, std::condition_variable& cv,
                                Duree duree, const std::function<bool()>& pret);

// Hand-moved time, for tests: while a `Manuelle` lives, the clock only moves through `avancer`.
// One at a time; create it before starting what sleeps (a wait begun in real time stays real).
//
// `avancer` wakes due sleepers one by one in deadline order (ties in arrival order); each sees
// `maintenant()` equal to its own deadline. A woken task runs up to its next suspension before
// the next sleeper is woken, so a task that sleeps again within the advanced span is woken
// again in order. The executor of the sleeping task must be run by some thread (a
// `socle::Runtime` or a thread running the io_context); an io_context that nobody runs is
// driven by `avancer` itself. A woken dedicated thread is given until its next wait (at most a
// quarter of a second) before time moves on.
//
// When the guard goes away, sleepers still waiting continue in real time with what is left of
// their wait.
class Manuelle {
public:
    Manuelle();
    explicit Manuelle(InstantMur mur_depart);
    ~Manuelle();
    Manuelle(const Manuelle&) = delete;
    Manuelle& operator=(const Manuelle&) = delete;

    void avancer(Duree duree);
    void avancer_jusqu_a(Instant cible);

    // Sleepers waiting on hand-moved time right now.
    std::size_t dormeurs() const;
    // Waits (for real, bounded by `limite`) until at least `nombre` sleepers wait: the way for a
    // test to know that its tasks have reached their sleep. False on time-out.
    bool attendre_dormeurs(std::size_t nombre,
                           std::chrono::milliseconds limite = std::chrono::seconds(10)) const;
};

} // namespace velk::socle::horloge
