#pragma once
// Library housekeeping: the dry run of projects trashed on the site, the integration of folders
// made outside the library, old copies, the start-up catch-up of linked folders and the dated
// export folders that have all gone up.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json_fwd.hpp>

#include "bibliotheque/racine.hpp"

namespace velk::plateforme {
struct EntreeArbre;
}
namespace velk::registre {
struct Registre;
}

namespace velk::bibliotheque {

// --- Dry run of projects trashed on the site ---

inline constexpr std::string_view CORBEILLE_BIBLIOTHEQUE = "_Corbeille VELK";

// (identifier, linked folder) when the row's "id" is a text held in the links.
std::optional<std::pair<std::string, std::string>> trouver_par_id(const LiensBibliotheque& liens,
                                                                  const nlohmann::json& ligne);
// The identifiers cut into chunks of at most `taille`, in order.
std::vector<std::vector<std::string>> par_paquets(const std::vector<std::string>& ids,
                                                  std::size_t taille);
// "[" texts in double quotes, escaped, separated by ", " "]".
std::string liste_entre_crochets(const std::vector<std::string>& textes);
// Waits 240 s, then logs once which linked projects are trashed on the site. Moves nothing.
boost::asio::awaitable<void> corbeille_a_blanc(app::Appli& appli);

// --- Waiting for a sign-in (start-up tasks that need the service) ---

// Up to 30 tries, 20 s apart, of a session valid 30 s more; goes on after the last.
boost::asio::awaitable<void> attendre_connexion(app::Appli& appli);

// --- Integration ---

// What one entry came to.
enum class IssueIntegration { faite, en_attente, refusee };

// One pass over integrer.json; the identifiers done leave the file when it still maps them to
// the folder handled.
boost::asio::awaitable<void> passe_integration(app::Appli& appli);
// A pass at once, then one 60 s after the end of each. Never ends.
boost::asio::awaitable<void> integrer(app::Appli& appli);

// --- Old copies ---

// The registry holds `dossier`/`relatif` downloaded from the site with this size.
bool venu_du_site(const registre::Registre& registre, const std::filesystem::path& dossier,
                  const std::filesystem::path& relatif, std::uint64_t taille);
// A file of that size at `cible`/`relatif`, else `venu_du_site`.
bool deja_en_place(const registre::Registre& registre, const std::filesystem::path& copie,
                   const std::filesystem::path& cible, const std::filesystem::path& relatif,
                   std::uint64_t taille);
// The link is another existing folder of the same project than `reference`.
bool meme_emplacement(std::string_view projet, const std::filesystem::path& reference,
                      const std::pair<const std::string, std::string>& lien);
// Where an own file of relative path `relatif` is saved in `cible`/Backup, or "déjà en Backup
// sous ce nom" when both names are taken.
Resultat<std::filesystem::path> place_en_backup(const std::filesystem::path& cible,
                                                const std::filesystem::path& relatif);
// Retires the project's other registered folders: own files saved into `cible`/Backup, the copy
// forgotten and sent to the trash. In catch-up mode a copy holding a file the site did not bring
// down is left alone.
boost::asio::awaitable<void> retirer_anciennes_copies(app::Appli& appli, std::string projet,
                                                      std::filesystem::path cible, bool rattrapage);

// --- Catch-up of a linked folder ---

// The largest file whose fingerprint covers the whole content: a larger one is never redated on
// its fingerprint alone.
inline constexpr std::uint64_t TAILLE_EMPREINTE_ENTIERE = 262'144;

// A walk entry that is a plain file (not a folder, not a link, readable).
bool prochain_dossier(const plateforme::EntreeArbre& entree);
// No program-made component, not a name the uploads ignore, readable and not empty.
bool fichier_a_garder(const std::filesystem::path& chemin);
// What the registry part of a catch-up found and did.
struct BilanRegistre {
    std::vector<std::filesystem::path> fichiers; // every plain file of the folder, walk order
    std::vector<std::uint64_t> tailles;          // their sizes, as the walk read them
    std::size_t redates = 0;
    std::size_t oublies = 0;
};
// Forgets the entries of the folder whose file is gone or is a letter-case duplicate, and
// redates the unchanged ones (same size and fingerprint, at most `TAILLE_EMPREINTE_ENTIERE`).
BilanRegistre rattraper_registre(app::Appli& appli, const std::filesystem::path& dossier);
// Brings the registry in line with the folder, follows it, uploads what changed, reports it fully
// up when it is, then retires the project's old copies.
boost::asio::awaitable<void> rattraper(app::Appli& appli, std::filesystem::path dossier,
                                       std::string projet);
// The links check of start-up: a vanished registered folder of a linked project has its entries
// moved onto the link; the links the registry knows are given back (folder, project), one
// catch-up each, and the others are said "sans fiches au registre, pas suivi".
std::vector<std::pair<std::filesystem::path, std::string>> liens_a_rattraper(app::Appli& appli);

// --- Dated export folders ---

// "_Exports " then DDDD-DD-DD, exactly 19 bytes.
bool nom_d_exports(std::string_view nom);
// The row's "file_id" when it is a text.
std::optional<std::string> lire_file_id(const nlohmann::json& ligne);
// Once: the dated export folders whose sounds are all on the site go to the trash.
boost::asio::awaitable<void> jeter_exports_envoyes(app::Appli& appli);

} // namespace velk::bibliotheque
