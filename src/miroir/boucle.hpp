#pragma once
// The mirror running by itself: switching an activity's mirror on, the one loop that runs the
// passes of every active activity followed by its download pass, and the periodic catch-up with
// its space passes. Both tasks run on FOND.

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <filesystem>
#include <string_view>

namespace velk::app {
class Appli;
}

namespace velk::miroir {

// Seconds the loop waits between two attempts of an activity whose pass keeps failing, and
// before the run that replays the failures left by the previous one.
inline constexpr std::uint64_t ATTENTE_NOUVEL_ESSAI = 300;
inline constexpr std::uint64_t ATTENTE_REJEU = 3600;
// The delay of the loop started by switching a mirror on, and by the set-up hook.
inline constexpr std::uint64_t DELAI_ACTIVATION = 3;
inline constexpr std::uint64_t DELAI_DEMARRAGE = 20;

// The periodic catch-up: its first cycle, then one every six hours.
inline constexpr std::uint64_t PREMIER_RATTRAPAGE = 180;
inline constexpr std::uint64_t PERIODE_RATTRAPAGE = 21'600;
// Free space under which the periodic task runs further space passes.
inline constexpr std::uint64_t PLANCHER_PLACE = 150'000'000'000;

// Starts the mirror loop after `delai` seconds when some state is active and no loop runs (the
// mark `miroir_en_cours` then stays set until that loop has run its passes), and returns at once.
void lancer(app::Appli& appli, std::uint64_t delai);

// Switches the activity's mirror on for `racine`: refused (a journal line, nothing saved or
// started) for an identifier that cannot name a state file and for a folder inside studio mode's
// root; else the state, new or kept with its counters, is saved active without a stop reason,
// the journal says so and the loop starts after 3 s.
void activer(app::Appli& appli, std::string_view org, const std::filesystem::path& racine);

// The periodic catch-up of every activity, each cycle followed by space passes of 7, 3, 1 and 0
// days while the disk stays under the floor; a cycle is skipped while the mirror loop runs.
// Never returns.
boost::asio::awaitable<void> boucle_rattrapage(app::Appli& appli);

} // namespace velk::miroir
