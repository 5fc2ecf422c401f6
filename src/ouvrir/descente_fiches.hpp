#pragma once
// The records of a download shared with the uploads and Live's sessions: the service's live files
// of a project, the files to bring down, and where a file is written until it is complete.

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace velk::descente {

// The path with ".velkpart" appended to its last component (Kick.wav gives Kick.wav.velkpart):
// where a file is written until it is complete.
std::filesystem::path chemin_partiel(const std::filesystem::path& destination);

// One live file of the service.
struct FichierDistant {
    std::string id;
    std::string projet;
    std::vector<std::string> dossiers; // service folders holding it, top first
    std::string nom;                   // its name on disk
    std::string empreinte;             // SHA-256 of the current version; "" when unknown
    std::uint64_t taille = 0;          // of the current version; 0 when unknown
    std::int32_t version = 1;
    bool operator==(const FichierDistant&) const = default;
};
// In the order of the file identifiers.
using ArbreDistant = std::vector<FichierDistant>;

// One file to bring down.
struct FichierADescendre {
    std::string fichier; // service file identifier
    std::filesystem::path destination;
    std::uint64_t taille = 0; // the service's size, for the totals
    std::string empreinte;    // the tree's SHA-256 of the current version; "" when unknown
    bool operator==(const FichierADescendre&) const = default;
};

} // namespace velk::descente
