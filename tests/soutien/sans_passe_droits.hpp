#pragma once
// Runs a piece of a test the way an ordinary user's program meets the disk: tests run as root,
// whom permissions deny nothing, so a folder of mode 0311 (searchable, not listable) lists all
// the same. The work runs on a thread of its own that has given up the two capabilities that let
// root read and list anything; the rest of the process keeps them.

#include <functional>

namespace velk::soutien {

// Runs `travail` on a thread without those capabilities and returns once it is done. Fails the
// test when the thread cannot give them up.
void sans_passe_droits(const std::function<void()>& travail);

} // namespace velk::soutien
