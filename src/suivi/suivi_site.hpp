#pragma once
// Following the service: its project journal (rows, readers, the cursor of a follower) and the
// files a Live set refers to.

#include <nlohmann/json.hpp>

#include <boost/asio/awaitable.hpp>

#include "socle/resultat.hpp"

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

namespace velk::app {
class Appli;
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

// --- Live sets ---

// One file reference of a Live set.
struct ReferenceSet {
    std::string nom; // last component of `relatif` when present, else of `absolu`
    std::optional<std::string> relatif;
    std::optional<std::string> absolu;
    bool operator==(const ReferenceSet&) const = default;
};

// The file references of a set's XML text, in document order, found by plain text search of each
// "<FileRef>" block.
std::vector<ReferenceSet> fichiers_du_set(std::string_view texte);

} // namespace velk::suivi_site
