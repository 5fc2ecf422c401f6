#pragma once
// Activities: the file lists and folder tree of the activity view.

#include "etat/inventaire.hpp"

#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

namespace velk::activite {

struct FichierDate {
    std::filesystem::path chemin;
    std::string nom; // "" when it has none
    std::optional<std::string> dossier;
    std::uint64_t taille = 0;
    std::uint64_t modifie = 0; // unix seconds, 0 before 1970
    bool operator==(const FichierDate&) const = default;
};

// The existing, non-empty files among the found audio files (links followed), with their dates.
// Consumes the list.
std::vector<FichierDate> fichiers_avec_date(std::vector<inventaire::AudioTrouve> trouves);

// Folder identifier to (parent identifier, name) from rows of file_folders. Rows without a text
// "id" are left out; the name is "Dossier" unless a text; the later of two equal "id" wins.
std::unordered_map<std::string, std::pair<std::optional<std::string>, std::string>>
arbre_dossiers(const nlohmann::json& lignes);

} // namespace velk::activite
