#pragma once
// Updates. For now only what the tray shares with the update check: the menu entries that stand
// for it, which a manual check relabels and disables while it runs.

#include <mutex>
#include <string>
#include <vector>

namespace velk::maj {

// One menu entry: the tray icon's id and the entry's id.
struct EntreeMaj {
    std::string barre;
    std::string entree;
    bool operator==(const EntreeMaj&) const = default;
};

// Managed state: the update check's menu entries, behind their lock (held only to copy or change
// the list).
struct EntreesMaj {
    std::mutex verrou;
    std::vector<EntreeMaj> entrees;
};

} // namespace velk::maj
