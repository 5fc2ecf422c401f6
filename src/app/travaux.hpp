#pragma once
// The timing of the two delayed start-up tasks whose bodies belong to start-up itself: the
// delayed studio pass and the periodic library name-following. Both run on FOND and only await
// their pass and their timer.

#include <functional>

#include <boost/asio/awaitable.hpp>

#include "socle/horloge.hpp"

namespace velk::main {

using Passe = std::function<boost::asio::awaitable<void>()>;

// The delayed studio pass waits this long before its one pass.
inline constexpr socle::horloge::Duree ATTENTE_PASSE_STUDIO = std::chrono::seconds(600);
// The library name-following: first pass after 120 s, then 300 s after the end of each pass.
inline constexpr socle::horloge::Duree PREMIER_SUIVI_BIBLIOTHEQUE = std::chrono::seconds(120);
inline constexpr socle::horloge::Duree PAUSE_SUIVI_BIBLIOTHEQUE = std::chrono::seconds(300);

// Waits `attente`, runs `passe` once and waits for it to end. The pass reports its own failures.
boost::asio::awaitable<void> passe_differee(socle::horloge::Duree attente, Passe passe);

// Waits `premiere`, then for ever: runs `passe` to its end, then waits `pause`. The pause counts
// from the end of a pass, so passes never overlap and a long one delays the next.
boost::asio::awaitable<void> passes_espacees(socle::horloge::Duree premiere,
                                             socle::horloge::Duree pause, Passe passe);

} // namespace velk::main
