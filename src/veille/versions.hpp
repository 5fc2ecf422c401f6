#pragma once
// Versions of a service file, as the hosted database lists them.

#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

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

// Where a labelled side copy of `fichier` goes: a music program's session "{stem} [{label}].ext"
// in a "Backup" folder beside it, any other file "{stem} (VELK {label}).ext" beside it. Nothing
// is created.
std::filesystem::path chemin_copie(const std::filesystem::path& fichier,
                                   std::string_view etiquette);

} // namespace velk::versions
