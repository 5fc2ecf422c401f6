#pragma once
// What the drop-folder sources share.

#include "envois/depose.hpp"

#include <nlohmann/json_fwd.hpp>

namespace velk::depose::interne {

// Where a new item's content lies in the drop folder; nothing when its identifier does not name
// a plain file of that folder.
std::optional<std::filesystem::path> contenu(const std::filesystem::path& dossier,
                                             const PoseLue& pose);

// The same when that path is a regular file itself, a link not followed. Another program fills
// the drop folder: a link, a pipe or a device there is no content, so it is never read, moved or
// sent (a link would send a file from outside the drop folder, a pipe would block the pass).
std::optional<std::filesystem::path> contenu_regulier(const std::filesystem::path& dossier,
                                                      const PoseLue& pose);

// True when `chemin` names a place strictly inside `racine`, lexically: "remis.json" is a file
// anyone may write, and every item the pass places lies in the library.
bool dans_la_bibliotheque(const std::filesystem::path& chemin,
                          const std::optional<std::filesystem::path>& racine);

// The idea box's identifier in the reply of "boite_a_idees": a text, or a list whose first
// element is a text; nothing for any other reply.
std::optional<std::string> boite_de_la_reponse(const nlohmann::json& reponse);

// Calls the test seam, if any, with the new file about to be made.
void avant_placement(const std::filesystem::path& cible);

} // namespace velk::depose::interne
