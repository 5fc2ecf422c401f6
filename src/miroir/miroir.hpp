#pragma once
// Mirror of local projects: the helpers other subsystems share (session search, pairing of
// walked files, order of the files of a pass, the projects' folders on the service).

#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

namespace velk::miroir {

// True when the folder, or a plain sub-folder down to depth 6, holds audio files directly
// (`chemins::est_audio`); false at once beyond depth 6. Session folders are not entered; a folder
// that cannot be listed holds nothing.
bool contient_une_session(const std::filesystem::path& dossier, unsigned profondeur);

// --- Pairing by path (the space pass) ---

struct EntreeChemin {
    std::filesystem::path chemin;
    std::uint64_t nombre = 0;
};

struct Apparie {
    std::filesystem::path chemin;
    std::uint64_t nombre = 0;
    std::string valeur;
    bool operator==(const Apparie&) const = default;
};

// The entries whose path text is exactly a key of `valeurs`, with a copy of its value.
std::vector<Apparie>
apparier_par_chemin(const std::vector<EntreeChemin>& entrees,
                    const std::unordered_map<std::string, std::string>& valeurs);

// --- Order of the files of a pass ---

// Sort key of one walked file: brought-back files first, then "En cours", then the ordinary
// ones, then anything under "Fourre-tout"; then folder, name, and sessions before other kinds.
struct CleOrdre {
    bool hors_rapatries = true;
    std::uint8_t rang = 1;
    std::string chemin; // folder relative to the mirrored root, "/" between parts
    std::string nom;
    bool hors_session = true;
    auto operator<=>(const CleOrdre&) const = default;
};

// `rapatries`: path texts of the files brought back from the service. The entry's fields: its
// path, its relative folder text, its file name and its kind text.
CleOrdre cle_d_ordre(const std::unordered_set<std::string>& rapatries,
                     const std::filesystem::path& chemin, std::string_view dossier,
                     std::string_view nom, std::string_view genre);

// --- Rows of the service ---

// Rows of projects with "id" and "folder_id": project identifier to its folder's identifier.
// A row without a text "id" is left out; the later of two rows with the same "id" wins.
std::unordered_map<std::string, std::optional<std::string>>
dossiers_des_projets(const nlohmann::json& lignes);

} // namespace velk::miroir
