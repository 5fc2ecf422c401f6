#pragma once
// Lists the storage saver reads: the folders of its settings, and the projects made online-only
// whose quarantine copy is due for erasing.

#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace velk::stockage {

// The text "dossier" of each element of the array that is an object holding one, in order.
std::vector<std::string> dossiers_listes(const nlohmann::json& elements);

// A project made online-only at least a day ago whose put-aside files are still there.
struct LibereEchu {
    std::filesystem::path vers;        // where its files were put aside
    std::vector<std::string> fichiers; // their texts
    bool operator==(const LibereEchu&) const = default;
};

// The lines of "liberes.jsonl" (`texte`) not yet erased ("efface" missing or null) whose "quand"
// is at least 86,400 s before `maintenant` (Unix seconds), with a text "vers" and an array
// "fichiers"; in line order, "vers" with the escapes of `chemins::texte_fidele` undone. Lines
// that do not read are skipped.
std::vector<LibereEchu> liberes_echus(std::string_view texte, std::uint64_t maintenant);

} // namespace velk::stockage
