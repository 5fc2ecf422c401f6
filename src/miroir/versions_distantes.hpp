#pragma once
// Brought-back files that the service still holds unchanged as their current version: found and
// given back to the cloud when the disk runs low.

#include <nlohmann/json_fwd.hpp>

#include <boost/asio/awaitable.hpp>

#include "live/live.hpp"
#include "miroir/rest.hpp"

#include <cstdint>
#include <filesystem>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

namespace velk::app {
class Appli;
}

namespace velk::miroir {

// Size and SHA-256 (as the service writes it) of a service file's current version.
struct VersionDistante {
    std::uint64_t taille = 0;
    std::string empreinte;
    bool operator==(const VersionDistante&) const = default;
};
// Service file identifier -> its current version.
using IndexVersions = std::unordered_map<std::string, VersionDistante>;

// The selection of a "files" read that `index_versions` understands.
inline constexpr const char* SELECTION_VERSIONS =
    "id,current_version,deleted_at,file_versions(version_no,size_bytes,contenu_sha256)";

// Rows of "files" into the index: deleted rows are left out, and so are rows whose current
// version (1 when "current_version" is missing or not a non-negative integer) is not in
// "file_versions" with a non-negative "size_bytes" and a text "contenu_sha256".
IndexVersions index_versions(const std::vector<nlohmann::json>& lignes);

// A local file to compare with its service file's current version.
struct AComparer {
    std::filesystem::path chemin;
    std::uint64_t taille = 0; // the local size; the content is hashed only when the service's
                              // current version has it
    std::string id;           // a service identifier (`est_identifiant`)
};

// The places in `fichiers` of those identical to their service file's current version (same
// size, same SHA-256), in order; the "files" table is read 40 identifiers at a time. A batch that
// cannot be read, or a file that cannot be hashed, only leaves its files out.
boost::asio::awaitable<std::vector<std::size_t>> identiques(ContexteRest contexte,
                                                            std::vector<AComparer> fichiers);

// (local path, service file identifier).
using CandidatNuage = std::pair<std::filesystem::path, std::string>;

// The brought-back files the mirror journal links to a service file (the later link of a path
// wins) that still exist and that Live cannot have open: none while Live runs with a set that
// cannot be told; with a known set, none of the project folder that holds it.
std::vector<CandidatNuage> candidats_au_nuage(app::Appli& appli, const live::DocumentLive& live);

// Compares the candidates with the service's current versions, 40 identifiers a request, and
// gives back to the cloud those that are identical; the number given back. Never fails: a batch
// that cannot be read, or a file that cannot be read, only drops candidates. Where the platform
// cannot give files back, nothing is looked at and the count is 0.
boost::asio::awaitable<std::uint64_t> versions_distantes(app::Appli& appli, ContexteRest contexte);

} // namespace velk::miroir
