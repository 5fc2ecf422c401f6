#pragma once
// The disk and service comparison: what it counts on the disk, the report it keeps in
// canari.json, the sentence that sums the report up, and the daily task.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

namespace velk::app {
class Appli;
}
namespace velk::miroir {
struct EtatMiroir;
}

namespace velk::canari {

// A pair of counts: files and their bytes.
struct Compte {
    std::uint64_t fichiers = 0;
    std::uint64_t octets = 0;
    bool operator==(const Compte&) const = default;
};

// One project folder whose counts differ on the disk and on the service.
struct Ecart {
    std::string dossier; // the folder's full path
    std::string projet;  // its project on the service
    Compte disque;
    Compte site;
    bool operator==(const Ecart&) const = default;
};

// The report of one comparison run; the fields in the order of the file's keys.
struct Bilan {
    std::uint64_t quand = 0; // when the run ended, Unix seconds
    std::string org;         // the compared activities, joined by ","
    std::uint64_t identiques = 0;
    std::vector<Ecart> ecarts;
    std::vector<std::string> sans_projet; // project folders without a project on the service
    std::optional<std::string> erreur;    // the run's first failure
    std::uint64_t ecarts_de_place = 0;    // project folders the tidying pass would move
    bool operator==(const Bilan&) const = default;
};

// The non-empty files at any depth below the folder and their bytes. Names the mirror skips are
// passed over (a folder of such a name is not entered), links are neither followed nor counted,
// and what cannot be listed or read adds nothing. A path that is not a folder gives 0 and 0.
Compte compter(const std::filesystem::path& dossier);

// "Compte { fichiers: 3, octets: 10 }", as the journal writes it.
std::string texte_compte(const Compte& compte);

// --- The report file ---

// canari.json in the data folder, which is not created; nothing without a data folder.
std::optional<std::filesystem::path> chemin_bilan(app::Appli& appli);

// The file's bytes: one object, two-space indent, "[]" for an empty list, `erreur` always
// written (null without a failure), no line end after the closing brace.
std::string ecrire_bilan(const Bilan& bilan);

// The report these bytes hold, or nothing, without saying why: not one JSON object followed by
// white space only, a repeated key, a required key missing (`quand`, `org`, `identiques`,
// `ecarts`, `sans_projet`; all four of an `Ecart`, both of a `Compte`), a value of another kind,
// or a count that is not a non-negative integer fitting 64 bits (no fraction, no exponent, no
// quotes). Unknown keys are dropped; `erreur` may be missing or null, `ecarts_de_place` missing.
std::optional<Bilan> lire_bilan_texte(std::string_view texte);

// The last report kept in canari.json, or nothing (missing, unreadable, not a report).
std::optional<Bilan> lire_bilan(app::Appli& appli);

// The report's sentence: "Pas pu se faire." on a failure, else "Dossier et site identiques
// ({} projet{})." or the differing projects and the folders without a project with the count
// of identical ones.
std::string pas_pu_se_faire(const Bilan& bilan);

// --- The comparison ---

// A comparison is due without a report, or when the report's `quand` lies more than 86,400 s
// back (a `quand` in the future is as old as now).
bool est_due(const std::optional<Bilan>& dernier, std::uint64_t maintenant);

// Whether the comparison follows this activity: its mirror is switched on, or the state is
// still on the folder the activity follows here (a clean mirror pass switches `actif` off).
bool suivie(app::Appli& appli, const miroir::EtatMiroir& etat);

// One run over every mirror state, followed or not: the report written to canari.json, the
// sentence, the failure and each difference in the journal, and the event "canari" with the
// sentence. Gives the merged report.
boost::asio::awaitable<Bilan> passer(app::Appli& appli);

// The task the set-up hook starts: 60 s after start, then every 600 s, a run when one is due
// and some activity is followed. Never ends.
boost::asio::awaitable<void> tache(app::Appli& appli);

} // namespace velk::canari
