#pragma once
// Versions of a service file, as the hosted database lists them.

#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <optional>
#include <string>

namespace velk::versions {

struct VersionDuSite {
    std::uint32_t version_no = 0;
    std::string created_at;
    std::uint64_t size_bytes = 0;
    bool operator==(const VersionDuSite&) const = default;
};

// "version_no" must be a non-negative integer (its low 32 bits are kept) and "created_at" a text;
// "size_bytes" is 0 unless it is a non-negative integer.
std::optional<VersionDuSite> ligne_version(const nlohmann::json& ligne);

} // namespace velk::versions
