#pragma once
// What the drop-folder sources share.

#include "envois/depose.hpp"

namespace velk::depose::interne {

// Where a new item's content lies in the drop folder; nothing when its identifier does not name
// a plain file of that folder.
std::optional<std::filesystem::path> contenu(const std::filesystem::path& dossier,
                                             const PoseLue& pose);

// Calls the test seam, if any, with the new file about to be made.
void avant_placement(const std::filesystem::path& cible);

} // namespace velk::depose::interne
