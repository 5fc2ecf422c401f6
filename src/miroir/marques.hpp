#pragma once
// The two process-wide running marks that keep the mirror loop and the catch-up apart: the
// catch-up does nothing while either is set, and the loop clears its own before it calls the
// catch-up at the end of its cycle.

#include <atomic>

namespace velk::miroir {

// Set by the mirror loop while it runs; the catch-up only reads it.
inline std::atomic<bool> miroir_en_cours{false};

// Taken by the catch-up with one atomic exchange and cleared on every end of its pass.
inline std::atomic<bool> rattrapage_en_cours{false};

} // namespace velk::miroir
