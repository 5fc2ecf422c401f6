#pragma once
// Following the service: its project journal (rows, readers, the cursor of a follower), the
// translation of one journal event into the local operation it calls for, and the files a Live
// set refers to.

#include <nlohmann/json.hpp>

#include <boost/asio/awaitable.hpp>

#include "socle/resultat.hpp"

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <unordered_map>
#include <unordered_set>
#include <variant>
#include <vector>

namespace velk::app {
class Appli;
}
namespace velk::dossier {
class AccesBase;
}

namespace velk::suivi_site {

// One row of the service's project journal (table evenements_projet).
struct EvenementProjet {
    std::uint64_t id = 0;
    std::optional<std::string> project_id;
    std::string objet;
    std::string objet_id;
    std::string action;
    nlohmann::json avant;
    nlohmann::json apres;
    bool operator==(const EvenementProjet&) const = default;
};

// The kept rows, in order: "id" a non-negative integer, "objet" and "action" texts; "project_id"
// absent unless a text, "objet_id" "" unless a text, "avant" and "apres" null when absent.
std::vector<EvenementProjet> lignes_evenements(const nlohmann::json& lignes);

// --- Journal readers ---
//
// The activity's identifier goes into the query: one that has not the service's form is refused
// with `miroir::filtre_egal`'s text before anything is asked. Other failures are those of
// `dossier::session_et_cle` (under "Le suivi du site") and `dossier::requete_get`, as they come.

// Events read at most per call.
inline constexpr std::size_t EVENEMENTS_PAR_LECTURE = 500;

// The id of the activity's newest event; 0 without any (or when the row's id is not one).
boost::asio::awaitable<Resultat<std::uint64_t>> dernier_evenement(app::Appli& appli,
                                                                  std::string org);
// The activity's events after the cursor, oldest first, at most EVENEMENTS_PAR_LECTURE (rows
// that do not read are dropped without leaving a gap marker).
boost::asio::awaitable<Resultat<std::vector<EvenementProjet>>>
lire_evenements(app::Appli& appli, std::string org, std::uint64_t curseur);

// --- Cursor of a follower ---

// The id of the last event a follower handled; its file holds {"curseur":N}.
struct Curseur {
    std::uint64_t curseur = 0;
    bool operator==(const Curseur&) const = default;
};

// "suivi-site-{org}.json" in the data folder, created nowhere; nothing without a data folder or
// for an identifier that has not the service's form (it names a file).
std::optional<std::filesystem::path> chemin_etat(app::Appli& appli, std::string_view org);
// Nothing, never an error nor a journal line, when the file is missing or unreadable, is not
// JSON, is not an object, or has no "curseur" that is a non-negative integer of 64 bits.
std::optional<Curseur> lire_curseur(const std::filesystem::path& chemin);
// The compact form, written atomically.
std::string texte_curseur(const Curseur& curseur);
std::expected<void, std::error_code> ecrire_curseur(const std::filesystem::path& chemin,
                                                    const Curseur& curseur);

// --- Translation of one event ---

// Move or rename the local item at `de` to `vers`.
struct Deplacer {
    std::filesystem::path de;
    std::filesystem::path vers;
    bool operator==(const Deplacer&) const = default;
};
// Put the local item aside (into the followed folder's trash folder).
struct Corbeille {
    std::filesystem::path chemin;
    bool operator==(const Corbeille&) const = default;
};
// Create that local folder.
struct CreerDossier {
    std::filesystem::path chemin;
    bool operator==(const CreerDossier&) const = default;
};
// Bring the project's files down.
struct Descendre {
    std::string projet;
    bool operator==(const Descendre&) const = default;
};
// The project changed state or site folder: a tidying proposal is due.
struct Ranger {
    bool operator==(const Ranger&) const = default;
};
// Nothing to do here, for this reason (one of the constant texts below).
struct Raison {
    std::string_view texte;
    bool operator==(const Raison&) const = default;
};
using Traduction = std::variant<Deplacer, Corbeille, CreerDossier, Descendre, Ranger, Raison>;

// The reasons, carried word for word by the journal lines of their callers.
inline constexpr std::string_view SANS_EFFET = "sans effet sur le Mac";
inline constexpr std::string_view SANS_PROJET = "sans projet";
inline constexpr std::string_view DEJA_ABSENT = "déjà absent du Mac";
inline constexpr std::string_view PROJET_SANS_DOSSIER = "projet sans dossier";
inline constexpr std::string_view TITRE_SANS_PROJECT =
    "titre sans « Project » : le dossier garde son nom";
inline constexpr std::string_view DEJA_A_CE_NOM = "déjà à ce nom";
inline constexpr std::string_view DOUBLON_DU_SITE =
    "doublon du site : le fichier du Mac appartient à un autre";
inline constexpr std::string_view FICHIER_ABSENT = "fichier absent du Mac";
inline constexpr std::string_view NOM_PRIS = "déjà à ce nom, ou le nom est pris";
inline constexpr std::string_view DOSSIER_INCONNU = "dossier inconnu";
inline constexpr std::string_view DEJA_EN_PLACE = "déjà en place";
inline constexpr std::string_view DEJA_LA = "déjà là";
inline constexpr std::string_view ANCIEN_EMPLACEMENT_INCONNU = "ancien emplacement inconnu";
inline constexpr std::string_view EMPLACEMENT_INCONNU = "emplacement inconnu";

// Identifier (file or project) to local path.
using CheminsParId = std::unordered_map<std::string, std::filesystem::path>;
// Local path text to file identifier.
using Liens = std::unordered_map<std::string, std::string>;

// The caller's picture of this computer, lent for one call.
struct ContexteTraduction {
    const CheminsParId& fichiers; // site file to its local path
    const CheminsParId& dossiers; // project to its local folder
    // The place inside the project's folder of one of its site folders (the empty path for the
    // project's root, without a folder); nothing when the project or a folder of the chain is
    // unknown.
    std::function<std::optional<std::filesystem::path>(const std::string& projet,
                                                       const std::optional<std::string>& dossier)>
        chemin_du_dossier;
    // Something exists at the path.
    std::function<bool(const std::filesystem::path&)> existe;
    // The site file this computer records at the path.
    std::function<std::optional<std::string>(const std::filesystem::path&)> fichier_a_chemin;
};

// The empty lookup, in place of `chemin_du_dossier` and `fichier_a_chemin` for callers without
// site folder trees or mirror records (file renames use neither).
struct SansReponse {
    template <class... Arguments> std::nullopt_t operator()(const Arguments&...) const {
        return std::nullopt;
    }
};
inline constexpr SansReponse sans_reponse{};

// The one local operation the event calls for, or why there is none. Reads the context only
// (the disk through `existe`); never fails, writes nothing, logs nothing.
Traduction traduire_evenement(const EvenementProjet& evenement, const ContexteTraduction& contexte);

// True when `vers` is taken for a rename of `de`: something is there, and it is not the same
// item spelt with other letter case or accent composition in the same folder.
bool cible_prise(const std::function<bool(const std::filesystem::path&)>& existe,
                 const std::filesystem::path& de, const std::filesystem::path& vers);

// After the item at `ancien` went to `nouveau`: every link whose path lies at or under `ancien`
// gets a twin under `nouveau` with the same file (the old links stay; a twin replaces a link of
// the same path). All twins are made before the first goes in.
void reporter_liens(Liens& liens, const std::filesystem::path& ancien,
                    const std::filesystem::path& nouveau);

// --- Live sets ---

// One file reference of a Live set.
struct ReferenceSet {
    std::string nom; // last component of `relatif` when present, else of `absolu`
    std::optional<std::string> relatif;
    std::optional<std::string> absolu;
    bool operator==(const ReferenceSet&) const = default;
};

// The file references of a set's XML text, in document order, found by plain text search of each
// "<FileRef>" block (up to the next "</FileRef>" or "<FileRef>").
std::vector<ReferenceSet> fichiers_du_set(std::string_view texte);

// The same references from a text given piece by piece, each handed to `recevoir` as its block
// ends: only the current block is kept, never the text. A block that grows past 1 MiB gets room
// for `taille_max` bytes (the bound of the whole text) at once, so that it never holds twice its
// size while it grows.
class LecteurReferences {
public:
    LecteurReferences(std::function<void(ReferenceSet)> recevoir, std::size_t taille_max);
    void ajouter(std::string_view morceau);
    // The end of the text: a block still open ends there.
    void terminer();

private:
    void analyser(std::string_view v, bool fin);
    void garder(std::string_view morceau);
    void finir_bloc();

    std::function<void(ReferenceSet)> recevoir_;
    std::size_t taille_max_;
    bool dans_bloc_ = false;
    std::string bloc_;
    std::string attente_; // the end of a piece that may begin a tag, up to 9 bytes
};

// The name keys (`texte::cle_nom`) of every file the Live sets of a project folder refer to;
// nothing when a folder or a set of it cannot be read. Folders named "Samples" are not walked,
// links are not followed, and sets whose name begins with "." are not read.
using SonsDesSets = std::optional<std::unordered_set<std::string>>;
SonsDesSets sons_des_sets(const std::filesystem::path& dossier);

// Project folder to what its sets need, filled by one pass so each folder is read once.
using CacheSets = std::map<std::filesystem::path, SonsDesSets>;

// True when the file at `chemin` must keep its name on this computer: a component of its path is
// exactly "Samples", a set of the event's project (its folder from `dossiers`) refers to a file
// of the same name key, or those sets cannot all be read (or the project has no folder). A true
// answer writes a journal line. The sets are read on the blocking pool, once per folder in
// `sets`.
boost::asio::awaitable<bool> un_set_en_a_besoin(app::Appli& appli, std::filesystem::path chemin,
                                                const EvenementProjet& evenement,
                                                const CheminsParId& dossiers, CacheSets& sets);

// --- The follower ---

// One site folder of a project: its parent folder (none at the project's root) and its name.
struct DossierDuSite {
    std::optional<std::string> parent;
    std::string nom;
    bool operator==(const DossierDuSite&) const = default;
};
// Site folder identifier to its folder, for one project.
using ArbreDossiers = std::unordered_map<std::string, DossierDuSite>;
// Project identifier to its site folders.
using ArbresDossiers = std::unordered_map<std::string, ArbreDossiers>;

// The reason given to an operation whose paths do not lie strictly inside the followed folder.
inline constexpr std::string_view HORS_DU_SUIVI = "hors du dossier suivi";
// The reasons the follower itself gives: a Live set needs the file's name, the file's project was
// adopted in this very pass, the trashed folder's files live on in another project.
inline constexpr std::string_view UN_SET_EN_A_BESOIN = "un set de Live a besoin de ce nom";
inline constexpr std::string_view PROJET_ADOPTE = "projet adopté à ce passage";
inline constexpr std::string_view FICHIERS_AILLEURS = "ses fichiers vivent encore sur le site";
// The followed folder's own trash folder, where items trashed on the site are put.
inline constexpr std::string_view CORBEILLE_VELK = "_Corbeille VELK";

// True when the batch calls for an adoption pass first: an event on a project (any action), a
// file move or a folder deletion (texts compared exactly).
bool appelle_adoption(const std::vector<EvenementProjet>& evenements);

// The place inside the project's folder of one of its site folders, the names made safe
// (`noms::chemin_sur`), root first; the empty path without a folder. Nothing when the project or
// a folder of the chain is unknown, or the chain is longer than 64 folders.
std::optional<std::filesystem::path> chemin_du_dossier(const ArbresDossiers& arbres,
                                                       const std::string& projet,
                                                       const std::optional<std::string>& dossier);

// Something is at the path, a link counting without being followed.
bool existe(const std::filesystem::path& chemin);

// The site file the mirror's records give for the path, once re-spelt under `racine` when it
// lies there; nothing for an unknown path or an empty or "vide" identifier.
std::optional<std::string> fichier_a_chemin(const Liens& liens, const std::filesystem::path& racine,
                                            const std::filesystem::path& chemin);

// Replays on `racine` the activity's new site events (at most EVENEMENTS_PAR_LECTURE): renames,
// moves, trashings into CORBEILLE_VELK and new folders, then the tidying proposal and the
// download of new projects they call for. The first pass of an activity only notes where the
// journal stands. Gives the number of changes made here, or the failure that left the cursor.
boost::asio::awaitable<Resultat<std::uint64_t>> passe_activite(app::Appli& appli, std::string org,
                                                               std::filesystem::path racine);

// The background task: 45 s after start, then 30 s after the end of each cycle, one pass per
// followed activity, its failure in the journal. Never ends.
boost::asio::awaitable<void> suivre_le_site(app::Appli& appli);

// --- Items trashed on the site ---

// What the keep check found for a folder trashed on the site.
struct RienAilleurs {
    bool operator==(const RienAilleurs&) const = default;
};
struct Garde {
    std::uint64_t fichiers = 0; // its files still live in another live project
    bool operator==(const Garde&) const = default;
};
struct PasDeReponse {
    std::string erreur;
    bool operator==(const PasDeReponse&) const = default;
};
using Verification = std::variant<RienAilleurs, Garde, PasDeReponse>;

// Whether the folder's files (by the registry and the mirror's records) still live on the site in
// another live project than the one the event trashed; asked 100 identifiers at a time. Writes
// its journal line when the folder is kept or the site does not answer.
boost::asio::awaitable<Verification> verifier_garde(app::Appli& appli, dossier::AccesBase acces,
                                                    std::filesystem::path chemin,
                                                    EvenementProjet evenement);

// Where the item goes inside `racine`'s trash folder: its place relative to `racine`, numbered
// " (2)", " (3)"... before the extension while that place is taken. Nothing when it does not lie
// inside `racine`.
std::optional<std::filesystem::path> place_dans_la_corbeille(const std::filesystem::path& racine,
                                                             const std::filesystem::path& chemin);

// Moves the item into `racine`'s trash folder, never over anything; the registry forgets it and
// the mirror's records and `liens` follow it. Gives the destination, or the refusal already
// written to the journal.
Resultat<std::filesystem::path> mettre_a_la_corbeille(app::Appli& appli,
                                                      const std::filesystem::path& racine,
                                                      const std::filesystem::path& chemin,
                                                      Liens& liens);

} // namespace velk::suivi_site
