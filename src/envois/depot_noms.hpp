#pragma once
// Names the uploads leave out, the words of a name without its labels, and the service entry
// of a local file.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velk::descente {
struct FichierDistant;
}

namespace velk::depot {

// True for a name beginning with "." or ending with ".tmp" (lower case), else the mirror's own
// test of the names it skips.
bool fichier_a_ignorer(std::string_view nom);

// The name without its bracketed labels (nested brackets counted, a "]" with no open "[" kept),
// split at Unicode white space, without the words that look like variants, joined by blanks.
std::string mots_du_nom(std::string_view texte);

// The entry with identifier `id`; else (no id, or none has it) the first entry whose folders and
// name match the components of `chemin` (relative to the project's root) by name key, trimmed.
const descente::FichierDistant* trouver_fiche(const std::vector<descente::FichierDistant>& fichiers,
                                              const std::optional<std::string>& id,
                                              std::string_view chemin);

} // namespace velk::depot
