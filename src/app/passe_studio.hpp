#pragma once
// The start-up task that merges studio mode's sibling projects once per run.

#include <chrono>

#include <boost/asio/awaitable.hpp>

namespace velk::app {
class Appli;
}

namespace velk::main {

inline constexpr std::chrono::seconds DELAI_PASSE_STUDIO{600};

// 600 s after the start, one merge of the sibling projects (`studio::rattacher_freres`), which
// says its own outcome in the journal; then the task ends. A run shorter than that merges nothing.
boost::asio::awaitable<void> passe_studio_differee(app::Appli& appli);

} // namespace velk::main
