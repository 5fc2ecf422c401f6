#pragma once
// The plug-in inventory: which plug-ins are installed here, which ones a Live set refers to, and
// which of those are missing, with the text the renders page shows for each. The inventory is
// read from the places macOS keeps plug-ins and from Live's own database; on a computer without
// them it is empty, and every named plug-in of a set counts as missing.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "socle/horloge.hpp"

namespace velk::plugins {

struct InventairePlugins {
    std::set<std::string> noms;     // name keys of installed plug-ins
    std::set<std::string> ids_vst3; // lower-case VST3 class identifiers from Live's database
    bool vst2_vu = false;           // Live's database lists a VST2 device
    std::uint64_t generation = 0;   // raised each time a rebuilt inventory differs
    socle::horloge::Instant bati{};
};

struct ReferencePlugin {
    std::string genre; // "VST", "VST3" or "AU"
    std::string nom;
    std::string fabricant; // "" when the set gives none
    std::string uid;       // VST3 class identifier, 8-4-4-4-12 lower-case hex; "" otherwise
    std::string note;      // "" or NOTE_VST2
    auto operator<=>(const ReferencePlugin&) const = default;
    bool operator==(const ReferencePlugin&) const = default;
};

inline constexpr std::string_view NOTE_VST2 = "VST2 non balayé par Live";
// An inventory older than this is rebuilt at its next use.
inline constexpr std::chrono::seconds DUREE_INVENTAIRE{600};

// Where the inventory and the planner look, and the tools they run; tests point them elsewhere.
struct Lieux {
    std::vector<std::filesystem::path> racines_plugins; // each holding Components, VST, VST3
    std::optional<std::filesystem::path> base_live;     // Live's database folder
    std::string auval = "/usr/bin/auval";
    std::string sqlite3 = "/usr/bin/sqlite3";
    std::string afinfo = "/usr/bin/afinfo";
    std::chrono::milliseconds limite{std::chrono::seconds(60)}; // past it a tool is killed
};
// The macOS places, under the home folder of the moment.
Lieux lieux_par_defaut();
// The places in use: the test's when one is set, else the default ones.
Lieux lieux();
// Test seam: sets (or, with nothing, removes) the places, and forgets the inventory and the
// per-set cache.
void poser_lieux_pour_essai(std::optional<Lieux> lieux);

// The name key: the text's `texte::cle_nom`, of which only letters and digits are kept.
std::string cle_de_nom(std::string_view texte);

// The current inventory, rebuilt first when it is older than DUREE_INVENTAIRE (the lock is held
// for the whole rebuild, tools included).
std::shared_ptr<const InventairePlugins> inventaire();

// The plug-ins a set's XML text refers to, ordered, without duplicates.
std::set<ReferencePlugin> references_du_set(std::string_view xml);
// The value of the field `<champ Value="...">` first found in the piece of XML, its entity
// references decoded once and white space trimmed; nothing when absent or empty.
std::optional<std::string> valeur_xml(std::string_view xml, std::string_view champ);
// The byte written by the hexadecimal digits at 2i and 2i+1, or nothing.
std::optional<unsigned char> octet_hex(std::string_view texte, std::size_t i);
// The plug-in name of one line of the Audio Unit validation tool's output, or nothing.
std::optional<std::string> sans_coquille_waves(std::string_view ligne);
// The references that are missing from the inventory, in reference order, some with a note.
std::vector<ReferencePlugin> vst2_non_balaye(const std::set<ReferencePlugin>& references,
                                             const InventairePlugins& inventaire);
// The missing references of a set file, through the per-set cache (kept until the file's time
// or the inventory's generation changes). A set that cannot be read misses nothing.
std::vector<ReferencePlugin> manquants_du_set(const std::filesystem::path& set);
// "{nom} de {fabricant} ({label})" or "{nom} ({label})".
std::string libelle(const ReferencePlugin& reference);

// The first argument given to the database tool: "file:" and the path as an SQLite URI path
// (percent-encoded where the URI would read it otherwise), then "?immutable=1".
std::string uri_base(const std::filesystem::path& base);

} // namespace velk::plugins
