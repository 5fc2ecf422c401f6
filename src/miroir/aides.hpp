#pragma once
// Helpers the mirror's passes share: two views of the mirror journal, folder tests that tolerate
// accents, the registry's projects under a mirrored root, the "solo" activity test and the test of
// a file still to upload. None of them writes anything or fails.

#include <nlohmann/json_fwd.hpp>

#include "miroir/parcours.hpp"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

namespace velk::app {
class Appli;
}

namespace velk::miroir {

// Local path text -> (size in bytes, last write in Unix seconds), as recorded.
using IndexFaits = std::unordered_map<std::string, std::pair<std::uint64_t, std::uint64_t>>;

// (local path text, service file identifier as recorded, "vide" for none): one per record of the
// mirror journal, in its order, from its cache (`lire_faits`); none of a path whose latest record
// unlinks it (a rename took its file elsewhere).
using LienFait = std::pair<std::string, std::string>;
std::vector<LienFait> liens_faits(app::Appli& appli);
// The journal's records by path; of a path recorded twice, the later size and time.
IndexFaits index_faits(app::Appli& appli);

// True when `chemin` is `dossier` or lies inside it, by whole components: two components match
// when they are equal byte for byte, or once combining accents (U+0300 to U+036F) are dropped and
// the lower-case accented Latin-1 letters folded to their base letter. Letter case always counts.
bool est_sous(const std::filesystem::path& chemin, const std::filesystem::path& dossier);

// The registry's project folders under a mirrored root, as the walk keys them.
struct ProjetsSousRacine {
    ClesDossiers projets;   // each project folder below the root, one key per folder
    ClesDossiers au_dessus; // every folder between the root and one of those project folders
};
// From the registry's folder map (`registre::lire`); folders outside the root, and the root
// itself, add nothing.
ProjetsSousRacine projets_sous_racine(app::Appli& appli, const std::filesystem::path& racine);

// True when the first row's "kind" is exactly the text "solo"; false without rows.
bool est_solo(const std::vector<nlohmann::json>& lignes);

// True unless one of the two indexes holds the file's path text with exactly its size and time.
bool a_monter(const IndexFaits& journal, const IndexFaits& autre, const FichierMiroir& fichier);

} // namespace velk::miroir
