#pragma once
// What start-up code starts, counted where it runs, and a way for tests to have the system
// refuse a thread.

#include <cstddef>
#include <functional>
#include <string_view>

namespace velk::app {

// How a refused thread's failure begins (`Appli::lancer_fil`).
inline constexpr std::string_view FIL_IMPOSSIBLE = "fil impossible à créer";

// What the code running on one thread started while a count was open on that thread: the set-up
// hook's record of each of its steps. Counts nest, and only the innermost open one counts.
struct Lancements {
    std::size_t taches = 0;  // tasks on a run time
    std::size_t travaux = 0; // jobs on a blocking pool
    std::size_t fils = 0;    // dedicated threads
    friend bool operator==(const Lancements&, const Lancements&) = default;
};

class CompteLancements {
public:
    CompteLancements();
    ~CompteLancements();
    CompteLancements(const CompteLancements&) = delete;
    CompteLancements& operator=(const CompteLancements&) = delete;

    const Lancements& lus() const { return compte_; }

    // Called by what starts work; counted in this thread's innermost open count, if any.
    static void noter_tache();
    static void noter_travail();
    static void noter_fil();

private:
    Lancements compte_;
    CompteLancements* precedent_;
};

// For tests, process-wide while it lives: `refuse` is asked before `Appli::lancer_fil` creates
// each thread, and a true answer makes the creation fail as the system does when it has no
// room for one more thread.
class PoseRefusFil {
public:
    explicit PoseRefusFil(std::function<bool()> refuse);
    ~PoseRefusFil();
    PoseRefusFil(const PoseRefusFil&) = delete;
    PoseRefusFil& operator=(const PoseRefusFil&) = delete;
};

// True when a refusal is in place and it refuses this thread.
bool fil_refuse();

} // namespace velk::app
