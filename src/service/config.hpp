#pragma once
// The hosted database's public key ("anon" key of the project), which every database call sends
// in the header "apikey". The program is not built with it: it asks the site once per run and
// per project reference, keeps it in memory, and saves it in config.json for the next run. When
// the site's route does not answer usably, the key is picked out of the site's sign-in page and
// the scripts it loads, where the site's front end carries it. A key is taken only when its own
// claims name the same project and the role "anon".

#include <cstddef>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "socle/resultat.hpp"

namespace velk::app {
class Appli;
}

namespace velk::config {

// The record of config.json: {"reference":…,"cle":…}, compact, in this order.
struct CleGardee {
    std::string reference;
    std::string cle;
    bool operator==(const CleGardee&) const = default;
};

// Managed state object: the last key obtained in this run and the reference it is for. A later
// success for another reference replaces it.
struct Cle {
    std::mutex verrou;
    std::optional<CleGardee> paire;
};

inline constexpr std::string_view MESSAGE_ECHEC =
    "VELK n'a pas pu obtenir la configuration publique du site. Vérifie ta connexion, puis "
    "réessaie.";

// The key for `reference`: from memory, else config.json, else the site's route
// "/api/config-bureau", else the sign-in page and its scripts; MESSAGE_ECHEC when none of
// them gives an acceptable key. A key from the site is saved (a failed save is not a failure).
boost::asio::awaitable<Resultat<std::string>> obtenir_cle(app::Appli& appli, std::string reference);

// config.json in the data folder (created when missing); nothing without one.
std::optional<std::filesystem::path> chemin_config(app::Appli& appli);

// Both members required, others ignored, a repeated member refused.
Resultat<CleGardee> lire_cle_gardee(std::string_view texte);
// Appends the compact JSON form of the record to `sortie`.
Resultat<void> ecrire_cle_gardee(const CleGardee& gardee, std::string& sortie);

// True when the text's second "."-separated part is unpadded URL-safe base64 of a JSON object
// whose "role" is "anon" and whose "ref" is `reference`, byte for byte.
bool verifier_cle_api(std::string_view cle, std::string_view reference);

// Bounds of the fallback on crafted content: each page or script is searched over its first
// TEXTE_CHERCHE_MAX bytes (a run cut by that end is not taken), a script path longer than
// CHEMIN_SCRIPT_MAX bytes is no chunk path, and the list stops at SCRIPTS_MAX paths. Real
// sign-in pages name a few dozen chunks of a few hundred KB.
inline constexpr std::size_t TEXTE_CHERCHE_MAX = 32u << 20;
inline constexpr std::size_t CHEMIN_SCRIPT_MAX = 2048;
inline constexpr std::size_t SCRIPTS_MAX = 128;

// The script paths under "/_next/static/chunks/" that end in ".js", in order of first
// appearance, without duplicates (an absolute address gives the same path), at most SCRIPTS_MAX.
std::vector<std::string> scripts_candidats(std::string_view page);
// The first run of token characters starting with "eyJ" that has exactly two dots and passes
// `verifier_cle_api` for `reference`. Linear in the text: the runs and their dots are read once.
std::optional<std::string> trouver_jeton(std::string_view script, std::string_view reference);

// The hosted database's REST address of a project reference (a Session's, one DNS label):
// "https://<reference>.<database domain>/rest/v1", without a trailing "/".
std::string adresse_rest(const app::Appli& appli, std::string_view reference);

} // namespace velk::config
