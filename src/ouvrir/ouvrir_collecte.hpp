#pragma once
// Lists the opening of a project builds: candidate install folders from the environment, and the
// session records of a set of paths.

#include <cstdint>
#include <filesystem>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace velk::ouvrir {

// For each variable of `noms` that holds a value, in order: the value joined with "Programs",
// then the value. Unset and empty variables add nothing.
std::vector<std::filesystem::path> collecter_chaines(const std::vector<std::string>& noms);

// A session file with its number.
using SessionNumerotee = std::pair<std::filesystem::path, std::uint64_t>;
// Copies of the records whose path is in `chemins`, in order.
std::vector<SessionNumerotee> collecter_sessions(const std::vector<SessionNumerotee>& sessions,
                                                 const std::set<std::filesystem::path>& chemins);

} // namespace velk::ouvrir
