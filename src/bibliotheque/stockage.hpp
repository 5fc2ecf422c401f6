#pragma once
// Storage saver: totals of the service's rows.

#include <nlohmann/json_fwd.hpp>

#include <cstdint>

namespace velk::stockage {

// Sum of the rows' "octets" that are non-negative integers (anything else adds 0).
std::uint64_t somme_octets(const nlohmann::json& lignes);

} // namespace velk::stockage
