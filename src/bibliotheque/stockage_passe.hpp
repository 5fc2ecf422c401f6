#pragma once
// Storage saver at work: the check and move of one project into the quarantine, the pass that
// ends quarantines, chooses idle projects and serves the request file, and the dry-run report.

#include <nlohmann/json_fwd.hpp>

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "bibliotheque/stockage.hpp"
#include "etat/registre.hpp"
#include "socle/resultat.hpp"
#include "socle/semaphore.hpp"

namespace velk::app {
class Appli;
}
namespace velk::miroir {
struct ContexteRest;
}

namespace velk::stockage {

inline constexpr std::string_view FICHIER_LIBERES = "liberes.jsonl";
inline constexpr std::string_view FICHIER_PREMIER_PASSAGE = "stockage-premier-passage.json";
inline constexpr std::string_view FICHIER_COMMANDE = "stockage-commande.json";
// Identifiers per read of the service's "files" table.
inline constexpr std::size_t LOT_FICHIERS = 40;

// What a project moved into the quarantine took: the files compared and every byte of it.
struct Liberation {
    std::uint64_t fichiers = 0;
    std::uint64_t octets = 0;
    bool operator==(const Liberation&) const = default;
};

// What one pass gave: the projects made online-only and the bytes they took.
struct Bilan {
    std::uint64_t projets = 0;
    std::uint64_t octets = 0;
    bool operator==(const Bilan&) const = default;
};

// Checks that every file of the project's folder is the current version of a service file and
// nothing keeps the project here, then writes its move line to "liberes.jsonl", unlinks and
// forgets it (the registry written at once) and renames the folder into
// "liberes/{secs}-{projet}". A reason to stay otherwise; a failed rename puts back the link and
// the registry entries of what is still there. Just before the move, an opening of the project
// under way or recorded at or after `depuis` (the inventory's time; the call's start when
// nothing), its edit lock held here or a program holding a file of it keeps the folder
// ("ouvert dans un logiciel").
boost::asio::awaitable<Resultat<Liberation>>
repasser_en_ligne(app::Appli& appli, std::string projet, std::filesystem::path dossier,
                  std::optional<std::uint64_t> depuis = std::nullopt);

// What the registry held of a folder about to leave, to put back when it stays after all.
struct Souvenir {
    std::vector<std::pair<std::string, std::string>> projets;
    std::vector<std::pair<std::string, registre::Fiche>> fichiers;
};
Souvenir souvenir_de(const registre::Registre& registre, const std::filesystem::path& dossier);
// Puts back the project's link and the registry entries of the souvenir, only for what still
// exists at its place: nothing at all when the folder itself is gone.
void remettre(app::Appli& appli, const std::string& projet, const std::filesystem::path& dossier,
              const Souvenir& souvenir);

// Writes the registry to disk now, on the blocking pool (once forgotten, a folder that leaves
// must not come back from the file at the next start).
boost::asio::awaitable<void> ecrire_registre(app::Appli& appli);

// Held by a storage pass or a library freeing from its start to its end: one at a time, the
// later one waiting for the earlier.
boost::asio::awaitable<socle::Permis> tour_de_passe(app::Appli& appli);

// One pass; `demande` (the panel's button) skips the first timed pass's dry run. Never fails:
// every failure is a journal line.
boost::asio::awaitable<Bilan> passer(app::Appli& appli, bool demande);

// --- Pieces of the pass, for its readers and tests ---

// Listing step over the inventory from `position`: the next entry whose project is in
// `choisis`, as {"dernier", "dossier", "octets"}; nothing at the end.
std::optional<nlohmann::json> ligne_dossier(const std::vector<ProjetLocal>& projets,
                                            std::size_t& position,
                                            const std::set<std::string>& choisis);
// Every object `ligne_dossier` gives, in inventory order, as one array.
nlohmann::json collecter_projets(const std::vector<ProjetLocal>& projets,
                                 const std::set<std::string>& choisis);

// The identifiers cut into consecutive batches of at most `taille`.
std::vector<std::vector<std::string>> lots(const std::vector<std::string>& identifiants,
                                           std::size_t taille = LOT_FICHIERS);

// The service's rows of "files" read into `carte` (identifier to the size and fingerprint of the
// current version): rows deleted on the service give nothing, a missing or odd
// "current_version" means version 1, a later row replaces an earlier one.
void lire_versions(const std::vector<nlohmann::json>& lignes,
                   std::map<std::string, EntreeFichier>& carte);

// The line appended for a project moved into the quarantine, keys sorted, with its line feed.
// `de` and `vers` are written as given: callers pass `chemins::texte_fidele` of the paths.
std::string ligne_deplacement(std::string_view de, const std::vector<std::string>& fichiers,
                              std::uint64_t octets, std::string_view projet, std::uint64_t quand,
                              std::string_view vers);

// --- The careful walk shared with the library freeing ---

// One compared file as the walk saw it, for the look again just before anything leaves.
struct Releve {
    std::filesystem::path chemin;
    std::uint64_t taille = 0;
    std::uint64_t modifie = 0;
    std::uint32_t nanos = 0; // beyond `modifie`: a rewrite within the second shows too
};

// The files of a folder as the check compares them.
struct Examen {
    std::vector<EntreeFichier> comparaisons; // in walk order; `cle` the registry's identifier
    std::vector<Releve> releves;
    std::uint64_t octets = 0; // every file's bytes, the system files included
    bool touche = false;      // a file outside Live's own folder modified at or after `seuil`
};

struct OptionsExamen {
    // The names counted in bytes only.
    std::function<bool(std::string_view)> systeme;
    // Links fail the walk ("un raccourci dedans") instead of being passed over.
    bool refuser_liens = true;
    // Metadata that cannot be read fails with the system's text instead of "lecture du dossier".
    bool erreur_brute = true;
    // A file that cannot be fingerprinted is compared with an empty fingerprint (so it never
    // matches) instead of failing the walk with the reader's text.
    bool empreinte_vide_si_echec = false;
    // Seconds since 1970 from which a change counts as a recent use; nothing: none is looked for.
    std::optional<std::uint64_t> seuil;
};

// Walks the folder without following links, in the system's order, fingerprinting each file
// that is not a system file and looking its identifier up among the registry's files.
using Identifiant = std::function<std::optional<std::string>(const std::filesystem::path&)>;
Resultat<Examen> examiner(const std::filesystem::path& dossier, const Identifiant& identifiant,
                          const OptionsExamen& options);

// Looks again just before the folder leaves: every compared file still there with its size and
// modification time (to the nanosecond the disk keeps), and no file that is not a system file
// beside them.
Resultat<void> verifier_encore(const std::filesystem::path& dossier, const Examen& examen,
                               const OptionsExamen& options);

// The current versions on the service of the identifiers, read in batches; `garder_echecs`
// false fails at the first failed batch, true passes over it.
boost::asio::awaitable<Resultat<std::map<std::string, EntreeFichier>>>
versions_du_service(miroir::ContexteRest contexte, std::vector<std::string> identifiants,
                    bool garder_echecs);

// --- Test seams ---

namespace essai {
struct Reglages {
    // Called once the first walk of a check is over, before the service is asked.
    std::function<void(const std::filesystem::path&)> apres_parcours;
    // Replaces the rename of the folder into the quarantine.
    std::function<std::error_code(const std::filesystem::path&, const std::filesystem::path&)>
        renommer;
    // Replaces the test that the folder and the quarantine are on one file system.
    std::function<bool(const std::filesystem::path&, const std::filesystem::path&)> meme_volume;
};
// Installs the seams until the next call (an empty `Reglages` takes them away).
void regler(Reglages reglages);
} // namespace essai

} // namespace velk::stockage

namespace velk::main {

// 600 s after start, then 21,600 s after the end of each pass, a timed pass. Never ends.
boost::asio::awaitable<void> stockage_periodique(app::Appli& appli);

} // namespace velk::main
