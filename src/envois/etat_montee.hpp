#pragma once
// The upload-state report: how far the upload of each local project folder has come, as the
// mirror, the library and studio mode see it, told to the service every 30 s. Lines wait in
// "montee-a-envoyer.jsonl" until the service has accepted them, so a refused call, a cut
// connection or a restart loses none.

#include <nlohmann/json_fwd.hpp>

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

namespace velk::app {
class Appli;
}

namespace velk::etat_montee {

inline constexpr std::string_view FICHIER = "montee-a-envoyer.jsonl";

// The upload state of one local folder; (`org`, `dossier`) identifies it. Fields in the order
// of the stored form's keys.
struct Ligne {
    std::string org;                   // the activity; empty until the report fills it
    std::optional<std::string> projet; // the service project; a line without one is never sent
    std::string dossier;               // the local folder, as text
    std::uint64_t fichiers = 0;        // files of the folder to be on the service
    std::uint64_t octets = 0;          // their bytes
    std::uint64_t montes = 0;          // files already uploaded
    std::uint64_t octets_montes = 0;
    std::uint64_t echecs = 0;         // files that failed
    std::string etat;                 // "en_attente", "en_cours", "fini" or "en_pause"
    std::optional<std::string> motif; // why it is paused
    std::uint64_t quand = 0;          // when the report collected it, Unix seconds
    bool operator==(const Ligne&) const = default;
};

// A new line of that folder and project: no activity, "en_attente", every counter 0.
Ligne ligne_en_attente(std::string dossier, std::optional<std::string> projet);

// The record "noter_montee" takes for the line, or nothing for a line without a project. The
// uploaded counts never exceed the folder's own.
std::optional<nlohmann::json> ligne(const Ligne& l);

// One line of the file: compact JSON, keys in field order, absent values as null, then "\n".
std::string texte_ligne(const Ligne& l);
// One piece of the file (no line feed): an object of the keys, or an array of the eleven values
// in field order. A missing "org" reads empty, a missing or null "projet" or "motif" as none;
// any other key missing, a repeated key, a wrong type or anything else gives nothing.
std::optional<Ligne> lire_ligne(std::string_view texte);

// Lines handed over by the library and studio mode, waiting for the next pass.
struct Lignes {
    std::mutex verrou;
    std::vector<Ligne> lignes;
};
Lignes& LIGNES();
// Appends the lines, in order, under the list's lock.
void ajouter_lignes(std::vector<Ligne> lignes);

// Marks a project's folder to count again: a file or folder of it (`chemin`) whose upload has
// just ended, and the project. Before its next pass the report counts that folder as the mirror
// does (`miroir::recompter_dossiers`), whatever road its files took.
void recompter(std::filesystem::path chemin, std::string projet);
// The marks left since the last call, in the order made, each (path, project) once.
std::vector<std::pair<std::filesystem::path, std::string>> prendre_a_recompter();

// The lines of the activity the mirror works on, which the mirror keeps up to date. Without
// `org` there is no such activity. One plain lock for all three, never held across a wait.
struct LignesMiroir {
    std::mutex verrou;
    std::optional<std::string> org;
    std::unordered_map<std::string, Ligne> lignes; // by line key
    std::unordered_set<std::string> changees;      // keys changed since the report took them
};
LignesMiroir& PASSE();

// The lines of a pass: the file's, then `gardees`, then the new ones, one per (`org`,
// `dossier`) in byte order, a later line replacing an earlier one. A line without an activity
// takes `org`, or is left out when there is none; lines without a project are left out.
std::vector<Ligne> fusionner(std::vector<Ligne> du_fichier, std::vector<Ligne> gardees,
                             std::vector<Ligne> nouvelles, const std::optional<std::string>& org);

// What a pass that could not write the file back leaves to the next one, so that the lines it
// took from the producers are not lost.
struct Reserve {
    std::vector<Ligne> gardees; // the lines the file should now hold
    // The lines the file held then: it still holds them, and those the pass settled must not
    // be sent again.
    std::vector<Ligne> perimees;
    bool illisible_laisse = false; // a damaged file that could not be kept aside, left alone
};

// One pass: collects the changed lines, merges them with the file's, sends them in calls of at
// most 200 lines of one activity 5 s apart, and writes back those the service has not taken.
boost::asio::awaitable<Reserve> passe(app::Appli& appli, Reserve reserve);

// The count of the marked folders done before each pass (`miroir::recompter_dossiers`): the
// set-up hook passes it, since the mirror sits above the uploads.
using Recompter = std::function<boost::asio::awaitable<void>(app::Appli&)>;

// Forever: 30 s, the marked folders counted again (`recompter`), a pass, 30 s after its end, and
// again. Started once by the set-up hook.
boost::asio::awaitable<void> tache(app::Appli& appli, Recompter recompter);

} // namespace velk::etat_montee
