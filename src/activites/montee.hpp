#pragma once
// Sending a project of an activity up: its new and changed files deposited one after another as
// new files and new versions, with their progress events; and the state of one project on this
// computer as the site asks for it, from a short-lived cache of trees.

#include "activites/arbre.hpp"
#include "envois/depot.hpp"
#include "socle/resultat.hpp"

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace velk::app {
class Appli;
}

namespace velk::activite {

// --- Sending a project up ---

// One file chosen for sending.
struct FichierAMonter {
    std::string chemin;
    std::string nom;
    std::optional<std::string> fichier; // the service file it is a new version of
    bool operator==(const FichierAMonter&) const = default;
};

struct BilanMontee {
    std::uint64_t nouveaux = 0;
    std::uint64_t versions = 0;
    std::uint64_t octets = 0;
    bool operator==(const BilanMontee&) const = default;
};
// {"nouveaux","versions","octets"} in that order.
std::string json_bilan(const BilanMontee& bilan);

// The payload of "montee".
struct AvancementMontee {
    std::string projet;
    std::int32_t fait = 0;
    std::uint64_t total = 0;
};
// The payload of "montee-octets".
struct ProgresMontee {
    std::string nom;
    std::uint64_t n = 0;
    std::uint64_t envoye = 0;
    std::uint64_t octets = 0;
};

inline constexpr std::string_view EVENEMENT_MONTEE = "montee";
inline constexpr std::string_view EVENEMENT_MONTEE_OCTETS = "montee-octets";
inline constexpr std::string_view EVENEMENT_ETAT = "velk-bureau-etat";
inline constexpr std::string_view PROJET_HORS_ACTIVITE =
    "Ce projet n'est pas dans cette activité, ou n'a pas de dossier ici.";

// The file a line of the tree sends, if any: a local file "à envoyer" as a new file, a local
// file changed here or in conflict as a new version of its service file.
std::optional<FichierAMonter> ligne_a_monter(const FichierActivite& ligne);

// What the deposit of one file reports: a resume notice is written to the journal, each chunk
// the service accepted becomes a "montee-octets" event.
struct ContexteMontee {
    app::Appli* appli = nullptr;
    std::string nom;
};
void progres_montee(const ContexteMontee& contexte, const depot::ProgresDepot& progres);

// Deposits the project's files that the service lacks or that changed here, one after another,
// and records each in the registry and the imports table. The first failure stops the run; the
// files deposited before it stay recorded. Never deletes, renames or writes a local file.
boost::asio::awaitable<Resultat<BilanMontee>> monter_projet(app::Appli& appli, std::string org,
                                                            std::string projet);

// Emits "velk-bureau-etat" {projet} to every window, after dropping the project's cached tree
// so that the site's next question gets a fresh answer.
void annoncer_changement(app::Appli& appli, std::string_view projet);

// --- The state of one project on this computer ---

inline constexpr std::string_view PROJET_HORS_LISTE = "Ce projet n'est pas dans ta liste.";

// The reply for the project: its followed flag, folder, service files' states, local-only files
// and counts, keys in byte order at every level. Without an entry, the reply for a project this
// computer does not follow.
nlohmann::json reponse_etat(std::string_view projet, const ProjetActivite* entree);

// The tree stored for the project when it is less than 60 s old.
std::shared_ptr<const ArbreActivite> arbre_en_cache(std::string_view projet);
// Forgets the project's stored tree, whatever its age.
void oublier_arbre(std::string_view projet);

// The state of the project on this computer, from a tree at most 59 s old; one tree is computed
// at a time. The reply, or the user's sentence.
boost::asio::awaitable<Resultat<nlohmann::json>> etat_projet(app::Appli& appli, std::string projet);

} // namespace velk::activite
