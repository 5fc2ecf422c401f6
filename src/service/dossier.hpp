#pragma once
// Reads of the hosted database for the folder views and the background passes, and the local
// folders of an activity's project laid out like the service.
//
// Unlike the mirror's calls (miroir/rest.hpp), these reads renew the token once when the
// database refuses it, hand every outcome to the network state, and fail with sentences meant
// for the user.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json_fwd.hpp>

#include "miroir/rest_appels.hpp"
#include "socle/http.hpp"
#include "socle/resultat.hpp"

namespace velk::app {
class Appli;
}

namespace velk::dossier {

inline constexpr std::string_view PAS_DE_RESEAU = "Pas de réseau.";
inline constexpr std::string_view SANS_SESSION =
    "Connecte-toi dans la fenêtre VELK pour voir tes dossiers.";
inline constexpr std::string_view BASE_INJOIGNABLE =
    "VELK n'a pas pu joindre la base. Reconnecte-toi dans la fenêtre, puis réessaie.";
// A time limit ran out: the site was slow. A 5xx status: the site answered, with a fault of its
// own, and saying it was slow would send the user looking at their connection.
inline constexpr std::string_view SITE_LENT =
    "Le site met trop de temps à répondre. VELK réessaiera tout seul dans un moment.";
inline constexpr std::string_view SITE_EN_PANNE =
    "Le site a un problème en ce moment. VELK réessaiera tout seul dans un moment.";

// What one series of reads needs. Copies share the token, which `jeton_frais` replaces for the
// whole series while it runs.
class AccesBase {
public:
    AccesBase() = default;
    AccesBase(std::string rest, std::string cle, std::optional<std::string> utilisateur,
              std::string jeton);

    std::string rest;
    std::string cle;
    std::optional<std::string> utilisateur;

    std::string jeton() const;
    void remplacer_jeton(std::string jeton) const;

private:
    struct Jeton {
        std::mutex verrou;
        std::string valeur;
    };
    std::shared_ptr<Jeton> jeton_ = std::make_shared<Jeton>();
};

// --- Rows ---

// One project of the service.
struct ProjetSite {
    std::string id;
    std::string titre;    // "Sans titre" by default
    std::string activite; // the organisation's name, "Activité" by default
    std::string org;
    std::string cree_le;
    std::optional<std::string> slug;
    std::size_t nb_fichiers = 0;
    bool operator==(const ProjetSite&) const = default;
};
using LigneProjet = ProjetSite;

// One folder of a project's file tree on the service.
struct DossierSite {
    std::string id;
    std::string projet;
    std::string nom; // "Dossier" by default
    std::optional<std::string> parent;
    bool operator==(const DossierSite&) const = default;
};
using LigneDossier = DossierSite;

// Nothing without a text "id".
std::optional<ProjetSite> lire_ligne_projet(const nlohmann::json& ligne);
// Nothing without a text "id" and a text "project_id".
std::optional<DossierSite> lire_ligne_dossier(const nlohmann::json& ligne);
// The rows that read, in order.
std::vector<ProjetSite> lire_lignes(const std::vector<nlohmann::json>& lignes);
std::vector<DossierSite> collecter_entrees(const std::vector<nlohmann::json>& lignes);

// The text without "(", ")", "*", ",", "." and "\", which would change an "ilike" filter.
std::string nettoyer_filtre(std::string_view texte);

// --- Reads ---

// "Pas de réseau. {phrase} au retour." while the network is cut; else a session valid 120 s
// more and the public key.
boost::asio::awaitable<Resultat<AccesBase>> session_et_cle(app::Appli& appli, std::string phrase);

// True when the record now holds a token worth retrying with. With `forcer` (after a 401), a
// token equal to the refused one is not.
boost::asio::awaitable<bool> jeton_frais(app::Appli& appli, AccesBase acces, bool forcer);

// GET on the table with the key, the token current now, and the pairs form-encoded.
socle::http::Requete preparer_get(const AccesBase& acces, std::string_view table,
                                  const miroir::Paires& paires);

// One page of rows. Renews a token with less than 120 s left first, and once after a 401.
boost::asio::awaitable<Resultat<std::vector<nlohmann::json>>>
requete_get(app::Appli& appli, AccesBase acces, std::string table, miroir::Paires paires);

// Every row, in pages of 1,000 ordered by "id".
boost::asio::awaitable<Resultat<std::vector<nlohmann::json>>>
lire_toutes_les_pages(app::Appli& appli, AccesBase acces, std::string table, miroir::Paires paires);

// At most the 1,000 projects updated last, under the given filters. Identifiers must have the
// service's form.
boost::asio::awaitable<Resultat<std::vector<ProjetSite>>>
lister_projets(app::Appli& appli, AccesBase acces, std::optional<std::string> activite,
               std::optional<std::string> projet, std::optional<std::string> titre,
               bool avec_fichiers);

// --- Local folders of a project ---

// One booked studio session of a project.
struct Seance {
    std::string projet;
    std::string debut; // as the database writes it
    bool operator==(const Seance&) const = default;
};

// One folder of a project's layout.
struct Disposition {
    std::string projet;
    std::filesystem::path chemin; // under the activity folder, from the project's root name
    std::size_t dossiers = 0;     // service folders placed in the layout
    std::size_t seances = 0;      // the project's sessions
    bool operator==(const Disposition&) const = default;
};

// The project's folder on this computer, created and laid out like the service (its folders,
// and "Séances" with one folder per booked session).
boost::asio::awaitable<Resultat<std::filesystem::path>>
preparer_dossiers_projet(app::Appli& appli, std::string projet);

// A local folder name from a title: separators as " - ", white space collapsed, no trailing
// dots or blanks, at most 200 characters and 240 bytes (cut between characters), safe on
// Windows; "Sans nom" when nothing is left.
std::string nom_local(std::string_view titre);

// Project identifier to its local name: the projects of one activity whose names fold to the
// same lower case get " (2)", " (3)"... in order of creation.
std::map<std::string, std::filesystem::path>
chemins_des_dossiers(const std::vector<ProjetSite>& projets);

// The root, then the project's service folders (at most 32 parents up), then its sessions under
// "Séances", named in the local time offset of now.
std::vector<Disposition> disposer_projets(const ProjetSite& projet,
                                          const std::vector<DossierSite>& dossiers,
                                          const std::vector<Seance>& seances);
// The folder name of a session starting at `debut` (RFC 3339), shown at `decalage` seconds
// east of UTC ("2024-05-07 09h05"); nothing when `debut` does not read.
std::optional<std::string> nom_de_seance(std::string_view debut,
                                         std::optional<std::int64_t> decalage);

// Each path made relative to the root (the root itself gives the empty path); a path outside
// the root stays whole.
std::vector<std::filesystem::path>
chemins_relatifs(const std::vector<std::filesystem::path>& chemins,
                 const std::filesystem::path& racine);

// Creates each missing folder under `base` with its parents; anything already there (a file
// too) counts as present. The number created, or the first error.
std::expected<std::size_t, std::error_code>
creer_sous_dossiers(const std::filesystem::path& base,
                    const std::vector<std::filesystem::path>& chemins);

} // namespace velk::dossier
