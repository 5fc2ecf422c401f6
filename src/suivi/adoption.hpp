#pragma once
// Adoption of local folders into the service's projects: a service project whose files already
// lie here, inside another project's folder, gets the sub-folder that holds them as its own
// folder instead of a second download; an older folder left with nothing of the service is
// dissolved (its entries move up beside it, the folder itself goes to the trash).

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "socle/resultat.hpp"

namespace velk::app {
class Appli;
}
namespace velk::dossier {
class AccesBase;
}
namespace velk::inventaire {
class Listage;
}
namespace velk::registre {
struct Registre;
}

namespace velk::adoption {

// The file managers' own files (".DS_Store", ".localized", "Icon\r" and the "._" companions),
// compared exactly: listings leave them out and they never make a folder non-empty.
bool est_fichier_systeme(std::string_view nom);

// --- Matching ---

// A service project that no local folder stands for, with its live files in identifier order.
struct Candidat {
    std::string projet;
    std::string titre;
    std::vector<std::string> fichiers;
    bool operator==(const Candidat&) const = default;
};

// One decision: `dossier` becomes `projet`'s folder; it lies in `ancien_dossier`, the registered
// folder of `ancien_projet`.
struct Adoption {
    std::string projet;
    std::string titre;
    std::filesystem::path dossier;
    std::string ancien_projet;
    std::filesystem::path ancien_dossier;
    bool operator==(const Adoption&) const = default;
};

// Why a candidate is left as it is, for good.
struct Message {
    std::string projet;
    std::string texte;
    bool operator==(const Message&) const = default;
};

struct Appariement {
    std::vector<Adoption> adoptions; // in candidate order
    std::vector<Message> messages;   // in candidate order
};

// Decides, for each candidate in order, the folder under `racine` that holds its files (found
// through the registry's files, which win, and the mirror journal's pairs of path and file
// identifier), or the message that sets it aside; a candidate whose files are not found here is
// in neither list. Reads the disk, changes nothing, never fails.
Appariement apparier(const std::vector<Candidat>& candidats, const std::filesystem::path& racine,
                     const registre::Registre& registre,
                     const std::vector<std::pair<std::string, std::string>>& liens);

// --- The pass ---

struct ResultatAdoption {
    std::set<std::string> adoptes; // projects linked to a folder in this pass
    std::uint64_t dissous = 0;     // older folders dissolved and sent to the trash
    std::uint64_t remontes = 0;    // entries moved up out of them
    bool operator==(const ResultatAdoption&) const = default;
};

// Links the folders of activity `org`'s unlinked projects found under `racine`, gives them the
// files recorded there and dissolves the older folders left without any service file; only
// `projets` when given (an empty list considers none). Ends with a tidying proposal when
// something was linked or waits. Fails with the service's sentence (or the refusal of an
// identifier that cannot go into a filter); what was applied before a failure stays.
boost::asio::awaitable<Resultat<ResultatAdoption>>
passe(app::Appli& appli, std::string org, std::filesystem::path racine,
      std::optional<std::vector<std::string>> projets);

// The identifiers of the project's live files in identifier order, read 1,000 at a time until a
// page is short or at least `maximum` are read (so up to a page beyond it).
boost::asio::awaitable<Resultat<std::vector<std::string>>>
fichiers_du_projet(app::Appli& appli, dossier::AccesBase acces, std::string projet,
                   std::size_t maximum);

// --- Projects set aside for good ---

// "adoption-ignorees.json" in the data folder; nothing without one.
std::optional<std::filesystem::path>
chemin_ignores(const std::optional<std::filesystem::path>& donnees);

// The identifiers of the file: empty when it is missing, cannot be read or is not a JSON array
// of texts.
std::set<std::string> lire_ignores(const std::optional<std::filesystem::path>& donnees);

// Adds the identifiers to the file (read, added to and written back under one lock, atomically,
// as a compact array in byte order); nothing is written when none is new. A damaged file is
// kept aside before it is written over; a failed write is said in the journal.
void ajouter_ignores(app::Appli& appli, const std::vector<std::string>& projets);

// The next entry of the listing that is not a system file, as a full path; nothing at the end.
std::optional<std::filesystem::path> entrees_utiles(inventaire::Listage& listage);

} // namespace velk::adoption
