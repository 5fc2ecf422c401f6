#pragma once
// The upload queue's entries, the queue itself as the managed state object `File`, and its file on
// disk, envois.json. What changes the queue and tells the pages is in envois/envois.hpp.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "socle/canal.hpp"
#include "socle/resultat.hpp"

namespace velk::app {
class Appli;
}

namespace velk::envois {

// Events to the pages.
inline constexpr std::string_view EVENEMENT_ENVOIS = "velk-bureau-envois";
inline constexpr std::string_view EVENEMENT_FILE = "file-changee";
inline constexpr std::string_view EVENEMENT_FINI = "velk-bureau-envoi-fini";

// --- Entries ---

// Held as one byte: the position in this list. Pending (attente, encours) is (byte & 6) == 2.
enum class EtatTache : std::uint8_t { aiguillage, repere, attente, encours, fait, echec };

std::string_view texte_etat(EtatTache etat);
std::optional<EtatTache> etat_de_texte(std::string_view texte);
inline bool en_suspens(EtatTache etat) {
    return (static_cast<std::uint8_t>(etat) & 6) == 2;
}

// A chunked upload opened on the service and not finished yet.
struct EnvoiOuvert {
    std::string chemin;   // storage path given when it was opened
    std::string envoi_id; // the service's identifier of the upload
    std::uint64_t taille_morceau = 0;
    std::uint64_t taille = 0;  // file size then
    std::uint64_t modifie = 0; // file modification time then, whole Unix seconds
    bool operator==(const EnvoiOuvert&) const = default;
};

// One file to upload. The field order is the order of the members in every JSON form.
struct Tache {
    std::string id;
    std::string chemin;
    std::string nom;
    std::uint64_t taille = 0;
    std::string projet;
    std::string projet_titre;
    EtatTache etat = EtatTache::aiguillage;
    std::uint64_t envoye = 0;
    std::optional<std::string> message;
    std::uint32_t essais = 0;
    std::optional<std::uint64_t> depuis;
    std::optional<EnvoiOuvert> envoi;
    std::optional<std::string> fichier_id;
    std::optional<std::string> chemin_r2;
    std::optional<std::string> empreinte;
    std::optional<std::string> dossier_id;
    bool operator==(const Tache&) const = default;
};

// The queue, a managed state object. Entries in queue order behind `verrou`, which is held only
// to copy or change them (never across a request, a file operation, an event or a journal line).
struct File {
    std::mutex verrou;
    std::vector<Tache> taches;

    // Held across taking the copy and writing it, so that an older copy never lands on disk
    // after a newer one. Taken before `verrou`, never the other way round.
    std::mutex verrou_ecriture;
    // envois.json was there but could not be read or parsed at start: it is kept aside before
    // the first write over it.
    bool illisible_a_garder = false;
    // When `file_avancee` last wrote envois.json (monotonic time; under `verrou`).
    std::optional<std::chrono::steady_clock::time_point> avancee_ecrite;
    // Given by `file_changee` when an entry waits: the worker's pause with nothing to do ends
    // at once, instead of leaving a newly added entry waiting up to that pause's length.
    socle::Canal<bool> reveil{1};
};

// The process-wide suspended flag and estimated upload rate (bytes per second, written by the
// tray's status task).
inline std::atomic<bool> SUSPENDUS{false};
inline std::atomic<std::uint64_t> OCTETS_PAR_SECONDE{0};

// --- envois.json ---

// envois.json in the data folder (created when missing); nothing without one.
std::optional<std::filesystem::path> chemin_file(app::Appli& appli);
// The marker "envois-suspendus" in the data folder (not created); nothing without one.
std::optional<std::filesystem::path> chemin_suspendus(app::Appli& appli);

// The file's pretty form: two-space indent, every optional member written (null when absent),
// "[]" for an empty queue, no final newline.
std::string texte_file(const std::vector<Tache>& taches);
// The compact form carried by "file-changee".
std::string json_taches(const std::vector<Tache>& taches);
// A JSON array of entries: required fields present, `etat` one of the six names, no member
// given twice, `envoi` null or complete; anything else refuses the whole text.
Resultat<std::vector<Tache>> lire_taches(std::string_view texte);

// Writes the whole queue to envois.json. A failure keeps the queue in memory for the next
// write, and is said once in the journal and to the user until a write succeeds again.
void ecrire_file(app::Appli& appli);

// Start-up load of envois.json into the queue: sending entries back to waiting with nothing
// sent, entries whose file is gone removed (each with a journal line), spotted entries given
// their file's current size. A rejected file, or one that is there but cannot be read, leaves
// the queue empty and is kept aside as "envois.json.illisible" before the queue first
// overwrites it; while it cannot be kept aside, it is never written over. The file is not
// rewritten here.
void recharger(app::Appli& appli);
// Start-up: the suspended flag from the presence of the marker.
void recharger_suspendus(app::Appli& appli);

} // namespace velk::envois
