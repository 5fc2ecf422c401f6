#pragma once
// The library jobs of the start-up (blocking pool).

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string_view>
#include <system_error>

namespace velk::app {
class Appli;
}
namespace velk::inventaire {
class Listage;
}

namespace velk::bibliotheque {

inline constexpr std::string_view MARQUE_ACCES_RAPIDE = "acces-rapide.fait";

// Listing step: the next entry that passes `est_set_visible`, as a path.
std::optional<std::filesystem::path> sets_directs(inventaire::Listage& listage);
// For every linked folder: its markers, then one journal line for each set directly in it that
// names sounds found nowhere in the folder's tree.
void verifier_liens(app::Appli& appli);
// Pins the library root in the file manager's side bar once; tried again at each start until
// it succeeds.
void epingler_acces_rapide(app::Appli& appli);
// Copies `source` to `destination` (replacing a file there), creating the destination's folders
// first; the bytes copied.
std::expected<std::uint64_t, std::error_code>
copier_fichier(const std::filesystem::path& destination, const std::filesystem::path& source);

} // namespace velk::bibliotheque
