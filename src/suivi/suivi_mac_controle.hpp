#pragma once
// The hold of the watcher of local changes: while it lies in the future, the watcher keeps its
// batches back, so that the program's own writes to the disk are not read as the user's.

#include <optional>

#include "socle/horloge.hpp"

namespace velk::suivi_mac {

// Replaces the hold with now (monotonic) + 3,600 s when `long_` is true, + 10 s otherwise.
void reporter_controle(bool long_);

// The current hold; none until the first `reporter_controle`. It is never cleared.
std::optional<socle::horloge::Instant> prochain_controle();

// True when the hold lies in the future (the watcher waits).
bool controle_retenu();

} // namespace velk::suivi_mac
