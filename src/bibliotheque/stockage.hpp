#pragma once
// Storage saver: its settings, the inventory of the library's projects and the choice of those
// to free, what the panel sees of it, and totals of the service's rows.

#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "socle/resultat.hpp"

namespace velk::app {
class Appli;
}
namespace velk::miroir {
struct DocumentCharge;
}

namespace velk::stockage {

// --- Settings ---

inline constexpr std::string_view FICHIER_REGLAGES = "stockage.json";

// The user's settings, in the order of the file's keys, of the array form and of the text form.
struct Reglages {
    bool actif = true;              // false: nothing is ever chosen
    std::uint32_t delai_jours = 30; // idle days after which a project is freed
    std::uint32_t limite_go = 0;    // budget in gigabytes of 10^9 bytes; 0: none
    std::uint32_t derniers = 5;     // most recently used projects always kept
    bool operator==(const Reglages&) const = default;
};

// "Reglages { actif: true, delai_jours: 30, limite_go: 0, derniers: 5 }".
std::string texte_reglages(const Reglages& reglages);
// The values brought into range: derniers at most 50, delai_jours 1 to 365 (0 becomes 1),
// limite_go at most 100,000.
Reglages borner(Reglages reglages);
// Settings from one JSON value, as they stand (not brought into range): an object (keys matched
// exactly, others skipped, missing ones defaulted) or an array of at most four values in field
// order (missing trailing ones defaulted). Fails with the record reader's text for any other
// value, a value of the wrong kind (actif a boolean, the counts whole numbers of 32 bits) or a
// fifth element.
Resultat<Reglages> reglages_de(const nlohmann::json& valeur);
// The file's text read strictly (no repeated key, nothing but blanks after the value) and
// brought into range; any fault gives the defaults.
Reglages lire_reglages(std::string_view texte);
// The settings of "stockage.json" in the data folder; the defaults when there is no data folder
// or no readable file. Writes and logs nothing, and never repairs the file.
Reglages lire_reglages(app::Appli& appli);
// The four keys in field order, pretty-printed with two spaces, no final line break.
std::string json_reglages(const Reglages& reglages);
// Replaces "stockage.json" whole (never a cut file) with `json_reglages`. Fails with
// "Dossier des données introuvable." without a data folder (nothing is created), or with the
// system's text of the write error, the old file left as it was. A damaged file is first kept
// as "stockage.json.illisible".
Resultat<void> ecrire_reglages(app::Appli& appli, const Reglages& reglages);

// --- Inventory of the library's linked projects ---

struct ProjetLocal {
    std::string projet;        // the service's identifier, as the links key it
    std::string dossier;       // the folder, as the links give it
    std::uint64_t octets = 0;  // bytes of every regular file below it
    std::uint64_t dernier = 0; // last use, whole seconds since 1970; 0 when nothing tells
    bool garde = false;        // marked to stay on this computer
    bool operator==(const ProjetLocal&) const = default;
};

// The system files that never tell a use nor count as content: exactly "Icon\r",
// "desktop.ini", ".DS_Store" or "Thumbs.db", byte for byte and with case.
bool fichier_ignore(std::string_view nom);
// The file's size from its metadata, links followed; 0 when it cannot be read.
std::uint64_t taille_fichier(const std::filesystem::path& chemin);
// Bytes of the regular files of a tree, the folder itself and every level below it, following
// no link; folders and links add nothing, what cannot be read adds 0. A missing folder gives 0.
std::uint64_t taille_arbre(const std::filesystem::path& dossier);

// One entry per linked project whose folder is a folder under the library root, in the links'
// order; empty without a root. Walks the disk: for the blocking pool. Writes and logs nothing.
std::vector<ProjetLocal> inventaire(app::Appli& appli);
// The same with the documents Live loaded given (the first reads them from Live's logs).
std::vector<ProjetLocal> inventaire(app::Appli& appli,
                                    const std::vector<miroir::DocumentCharge>& documents);

// --- Choice of the projects to free ---

inline constexpr std::uint64_t JOUR = 86'400;
inline constexpr std::uint64_t GIGAOCTET = 1'000'000'000;

// The identifiers to turn into online-only copies now (`maintenant` in seconds since 1970),
// oldest last use first: none when the saver is off; never a kept project nor one of the
// `derniers` most recently used; every other one idle for `delai_jours` days, and, while the
// whole inventory takes more than the budget, the next ones idle for at least a day.
std::vector<std::string> choisir(const std::vector<ProjetLocal>& projets, const Reglages& reglages,
                                 std::uint64_t maintenant);

// --- What the panel sees ---

// The data folder's subfolder where freed projects wait a day before they are erased.
inline constexpr std::string_view DOSSIER_QUARANTAINE = "liberes";

// The object of `stockage_etat`: "reglages", "octets", "projets", "gardes", "a_liberer",
// "octets_a_liberer", "quarantaine" (bytes waiting in the data folder's "liberes") and "libres"
// (free bytes of the home folder's volume). Keys sorted, as the pages read them by name. Never
// fails; walks the disk: for the blocking pool.
using EtatStockage = nlohmann::json;
EtatStockage etat(app::Appli& appli);

// Sum of the rows' "octets" that are non-negative integers (anything else adds 0).
std::uint64_t somme_octets(const nlohmann::json& lignes);

// One file as two lists compare it: its key (a path or an identifier, when it has one), its size
// and its content's fingerprint.
struct EntreeFichier {
    std::optional<std::string> cle;
    std::uint64_t taille = 0;
    std::string empreinte;
    bool operator==(const EntreeFichier&) const = default;
};

// True when the list is not empty and every entry has a key that `reference` holds with the same
// size and fingerprint (entries of `reference` the list does not name are not looked at).
bool memes_fichiers(const std::vector<EntreeFichier>& entrees,
                    const std::map<std::string, EntreeFichier>& reference);

} // namespace velk::stockage
