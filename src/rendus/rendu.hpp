#pragma once
// Renders: the render state (missions, green light, masters) and its state file, the fields of a
// render mission written by the shared record writers, and the names of the files and folders the
// program makes itself.

#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "etat/noms_fabriques.hpp"

namespace velk::app {
class Appli;
}
namespace velk::inventaire {
class Listage;
}

namespace velk::rendu {

// --- A row of a set of the service ---

struct LigneMorceau {
    std::string id;                     // the row's identifier
    std::string morceau_id;             // the song's
    std::string titre;                  // empty when the row gives none
    std::optional<std::string> version; // the service file of the song's live version
    bool operator==(const LigneMorceau&) const = default;
};
// Nothing without a text "id" and a text "morceauId".
std::optional<LigneMorceau> lire_morceau(const nlohmann::json& ligne);

// --- Render state, kept in rendus.json ---

inline constexpr std::string_view FICHIER_ETAT = "rendus.json";
inline constexpr std::string_view FICHIER_JOURNAL = "rendus-journal.txt";
inline constexpr std::string_view FICHIER_JOURNAL_PRECEDENT = "rendus-journal.1.txt";
inline constexpr std::string_view EVENEMENT_RENDUS = "rendus";
inline constexpr std::string_view EVENEMENT_RESUME = "velk-bureau:rendus";
inline constexpr std::string_view EVENEMENT_JOURNAL = "rendus-journal";
// A save keeps the newest missions only.
inline constexpr std::size_t MISSIONS_MAX = 200;
// Above this size the render journal starts a new generation.
inline constexpr std::uintmax_t TAILLE_JOURNAL_MAX = 524'288;

enum class EtatMission { en_attente, en_cours, fini, erreur, arretee, a_regarder };
std::string_view texte_etat(EtatMission etat);
std::optional<EtatMission> etat_de_texte(std::string_view texte);

// One render of one Live set; the members in the order of every JSON form.
struct Mission {
    std::string id;
    std::string als;
    std::string titre;
    std::optional<std::string> projet;
    bool stems = false;
    EtatMission etat = EtatMission::en_attente;
    std::string origine;
    std::uint64_t cree = 0;
    std::optional<std::uint64_t> debut;
    std::optional<std::uint64_t> fin;
    std::optional<std::uint64_t> estime_s;
    std::vector<std::string> sorties;
    std::optional<std::string> message;
    std::uint32_t tentatives = 0;
    std::optional<std::uint64_t> pas_avant;
    std::optional<std::string> chance_version;
    bool operator==(const Mission&) const = default;
};

struct EtatRendus {
    bool feu_vert = false;         // automatic renders may start
    std::vector<Mission> missions; // oldest first
    std::map<std::string, std::string> maitres;
    bool operator==(const EtatRendus&) const = default;
};

// rendus.json's text: strict JSON (no repeated key), required members present and typed, every
// mission's state one of the six; anything else is no state at all.
std::optional<EtatRendus> lire_missions(std::string_view texte);
// The pretty form stored in rendus.json: two-space indent, keys in declared order, absent
// optional fields written as null.
std::string ecrire_missions(const EtatRendus& etat);

// A copy of the run's render state, loaded from rendus.json on the first call (a missing or
// unreadable file gives the empty state). In the copy a mission being rendered reads as waiting.
EtatRendus lire_etat(app::Appli& appli);

// Switches the green light. Automatic renders are set aside in this build: `oui` true changes
// nothing. With false: the light goes off, the state (its newest missions) is written to
// rendus.json, "feu vert éteint" goes to both journals, the windows hear of it, and the tray's
// check mark follows.
void ecrire_etat(app::Appli& appli, bool oui);

// Adds "sorties" to a mission's JSON object: the texts as an array, in order.
void champ_sorties(nlohmann::json& objet, const std::vector<std::string>& sorties);
// Adds "cree" to a mission's JSON object, as a non-negative integer.
void champ_cree(nlohmann::json& objet, std::uint64_t cree);

// Listing step: the next Live set ("als" in any ASCII case) that lies under no made name and
// whose name does not hold " (plugins à jour)"; nothing at the end.
std::optional<std::filesystem::path> sets_du_dossier(inventaire::Listage& listage);

// A title made usable as one file or folder name: every "/" and ":" becomes "-", then Unicode
// white space goes from both ends (the result may be empty).
std::string sans_separateurs(std::string_view texte);

} // namespace velk::rendu
