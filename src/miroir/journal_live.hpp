#pragma once
// The documents Ableton Live loaded, read from its log files.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velk::miroir {

struct DocumentCharge {
    std::string chemin;     // as the log line writes it
    std::int64_t quand = 0; // Unix seconds of the line, never negative
    bool operator==(const DocumentCharge&) const = default;
};

// The "Loading document" lines of the "Log*" files of each folder of
// "Library/Preferences/Ableton" under the home folder, in listing and line order, repeats kept.
// Empty when that folder is absent, as it is on Linux.
std::vector<DocumentCharge> derniers_sets_live();
std::vector<DocumentCharge>
derniers_sets_live(const std::optional<std::filesystem::path>& dossier_personnel);

// One log line: the path after the marker up to the next double quote (or the line's end), with
// the line's first 19 characters read as local date and time at the offset from UTC that holds
// now. Nothing without the marker or without a valid date and time.
std::optional<DocumentCharge> ligne_log_live(std::string_view ligne);

} // namespace velk::miroir
