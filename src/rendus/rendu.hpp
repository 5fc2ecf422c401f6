#pragma once
// Renders: the render state (missions, green light, masters) and its state file, the fields of a
// render mission written by the shared record writers, and the names of the files and folders the
// program makes itself.

#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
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
// nothing at all. With false: the light goes off, the state (its newest missions) is saved and
// announced, "feu vert éteint" goes to both journals, and the tray's check mark follows.
void regler_feu_vert(app::Appli& appli, bool oui);

// Saves a changed copy of the state: the newest 200 missions kept, rendus.json written (a
// failure is journaled and nothing more), the held state replaced; then the windows hear of it.
// A change made of a copy from `lire_etat` goes through `changer_etat` instead, so that no other
// change slips in between.
void enregistrer_etat(app::Appli& appli, EtatRendus etat);
// One change of the state, as one step against every other change: a fresh copy, `changement`
// applied to it, and its save, under one lock; the windows hear of it once the step is over.
// The state is saved whatever `changement` answers; gives that answer.
bool changer_etat(app::Appli& appli, const std::function<bool(EtatRendus&)>& changement);
// "rendus" with the state, then "velk-bureau:rendus" with its light and its number of missions.
void annoncer_etat(app::Appli& appli, const EtatRendus& etat);
// One line about renders: "rendu : {texte}" in the general journal, the line in
// rendus-journal.txt (moved to rendus-journal.1.txt first beyond its size), and the event
// "rendus-journal".
void noter_journal(app::Appli& appli, std::string_view texte);

// The answer to every new render request in this build, and to switching the green light on,
// as the bridge writes it; the text given is not used.
inline constexpr std::string_view MIS_DE_COTE = "Les rendus automatiques sont mis de côté.";
std::unexpected<std::string> mis_de_cote(std::string_view texte);

// Adds "sorties" to a mission's JSON object: the texts as an array, in order.
void champ_sorties(nlohmann::json& objet, const std::vector<std::string>& sorties);
// Adds "cree" to a mission's JSON object, as a non-negative integer.
void champ_cree(nlohmann::json& objet, std::uint64_t cree);

// Listing step: the next Live set ("als" in any ASCII case) that lies under no made name and
// whose name does not hold " (plugins à jour)"; nothing at the end.
std::optional<std::filesystem::path> sets_du_dossier(inventaire::Listage& listage);

// Listing step: the path of the next entry that can be read; nothing at the end.
std::optional<std::filesystem::path> entree_suivante(inventaire::Listage& listage);
// Listing step over a folder of export folders: for the next entry whose name (invalid
// characters replaced) starts with "_Exports " (that case, the blank included), the entry's path
// joined with the title made one name (`sans_separateurs`); nothing at the end.
std::optional<std::filesystem::path> parcourir_hors_exports(inventaire::Listage& listage,
                                                            std::string_view titre);

// A file's last write (links followed), in whole seconds since 1970, floored (negative before
// 1970); nothing when it cannot be read.
std::optional<std::int64_t> modifie_le(const std::filesystem::path& chemin);
// True when `dossier`'s components are the first components of `chemin` (equal paths count).
bool est_dedans(const std::filesystem::path& chemin, const std::filesystem::path& dossier);

// --- Late renders and the render queue, as the renders page reads them ---

// The sessions whose newest export is older than the session, or which have none, of every
// registry folder inside a mirror root: the JSON array of the page, in the order found.
nlohmann::json rendus_en_retard(app::Appli& appli);

// The render queue planner's answer: which waiting missions would be rendered and why the
// others would not, by project, with the plug-ins they lack. Never fails.
nlohmann::json file_des_rendus(app::Appli& appli);
// The same, as the blocking-pool step of the page command.
nlohmann::json calculer_file(app::Appli& appli);
// An export's length in whole seconds, measured once per run whatever the outcome (the lock is
// held while the measuring tool runs); nothing when unknown.
std::optional<std::uint64_t> durees_des_exports(const std::filesystem::path& export_audio);
// The length the measuring tool's output gives, or nothing.
std::optional<std::uint64_t> duree_de_sortie(std::string_view sortie);
// Test seam: forgets every measured length.
void oublier_durees_pour_essai();

// Every Live set that `sets_du_dossier` gives for the listing, in listing order.
std::vector<std::filesystem::path> collecter_lignes(inventaire::Listage& listage);
// The folder's most recent Live set: its own sets, or only when it has none, those of its
// sub-folders named "... Project"; the latest last-write time wins, and of equal times the path
// that sorts last. Nothing when no set's time can be read.
std::optional<std::filesystem::path> set_le_plus_recent(const std::filesystem::path& dossier);
// The project folder of a Live set: the nearest of its folder and three ancestors that holds a
// folder "Ableton Project Info"; else the set's own folder ("/" for a path without one).
std::filesystem::path dossier_du_projet(const std::filesystem::path& als);

// A title made usable as one file or folder name: every "/" and ":" becomes "-", then Unicode
// white space goes from both ends (the result may be empty).
std::string sans_separateurs(std::string_view texte);

// The name under which an audio export filed into `dossier` continues the project's series of
// export names ("Morceau v4.wav" after "Morceau v3.wav"), read from the folder's own entries and
// those of its "Exports" folder; nothing when the export keeps its name: no name, not wav, aif,
// aiff, flac or mp3, or a name that does not look like a variant (`nom_de_variante_texte`).
std::optional<std::string> exports_du_projet(const std::optional<std::string>& nom,
                                             const std::filesystem::path& dossier);

} // namespace velk::rendu
