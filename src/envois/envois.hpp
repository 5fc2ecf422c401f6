#pragma once
// The upload queue: the local files the program has to put on the service, kept in memory as the
// managed state object `File` and on disk in envois.json, emptied by one background worker that
// sends each file in one request or in signed chunks and attaches it to its project.
//
// Heavy headers (Asio, JSON) stay out of here: most callers only add, retry or read entries.

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json_fwd.hpp>

#include "socle/canal.hpp"
#include "socle/resultat.hpp"

namespace velk::app {
class Appli;
}
namespace velk::session {
struct Session;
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

// --- Operations and events ---

// After any change of the queue: snapshot and full list to the pages, envois.json rewritten.
void file_changee(app::Appli& appli);
// After a change of an entry's `envoye` alone during an upload: the pages hear of it at once as
// with `file_changee`, but envois.json is rewritten at most once per `PAS_ECRITURE_AVANCEE`.
// Nothing of it is lost: a start puts uploads in progress back to nothing sent (the storage
// tells a chunked upload where to resume), and the next change of any other kind writes the
// whole queue, the latest `envoye` with it.
void file_avancee(app::Appli& appli);
inline constexpr std::chrono::seconds PAS_ECRITURE_AVANCEE{2};
// "velk-bureau-envois" with the snapshot of these entries followed by the direct deposits.
void annoncer(app::Appli& appli, std::vector<Tache> taches);
void annoncer_tout(app::Appli& appli);
// The queue's entries followed by the direct deposits in progress.
std::vector<Tache> toutes_les_taches(app::Appli& appli);
// The snapshot as compact JSON (members sorted by key).
std::string instantane(const std::vector<Tache>& taches, bool suspendu);

// A direct deposit in progress, shown beside the queue as long as the guard lives.
class GardeDepot {
public:
    GardeDepot(app::Appli& appli, std::string id) : appli_(&appli), id_(std::move(id)) {}
    ~GardeDepot();
    GardeDepot(const GardeDepot&) = delete;
    GardeDepot& operator=(const GardeDepot&) = delete;
    GardeDepot(GardeDepot&& autre) noexcept : appli_(autre.appli_), id_(std::move(autre.id_)) {
        autre.appli_ = nullptr;
    }
    GardeDepot& operator=(GardeDepot&&) = delete;
    const std::string& id() const { return id_; }

private:
    app::Appli* appli_;
    std::string id_;
};
GardeDepot suivre_depot(app::Appli& appli, std::string projet, std::string projet_titre,
                        const std::filesystem::path& chemin, std::uint64_t taille);

// Back to waiting with nothing sent and no attempt counted; false for an unknown identifier.
bool reessayer(app::Appli& appli, std::string_view id);
void suspendre(app::Appli& appli, bool suspendu);
// Records (or clears) the open chunked upload of an entry and rewrites envois.json; no event.
void noter_envoi_ouvert(app::Appli& appli, std::string_view id, std::optional<EnvoiOuvert> envoi);

// Progress of a single-request body: told of each block read, it moves the entry's `envoye`
// and tells the pages every 524,288 bytes (envois.json is not rewritten for progress).
class FluxAvecProgression {
public:
    static constexpr std::uint64_t PAS_ANNONCE = 524'288;
    FluxAvecProgression(app::Appli& appli, std::string id,
                        std::shared_ptr<std::atomic<std::uint64_t>> lus)
        : appli_(&appli), id_(std::move(id)), lus_(std::move(lus)) {}
    // `n` more bytes read; true when this read was announced.
    bool lus(std::uint64_t n);

private:
    app::Appli* appli_;
    std::string id_;
    std::shared_ptr<std::atomic<std::uint64_t>> lus_;
    std::uint64_t dernier_annonce_ = 0;
};
// `envois::flux_avec_progression`: the progress of the single-request body of entry `id` over the
// shared count of bytes read.
inline FluxAvecProgression flux_avec_progression(app::Appli& appli, std::string id,
                                                 std::shared_ptr<std::atomic<std::uint64_t>> lus) {
    return FluxAvecProgression(appli, std::move(id), std::move(lus));
}

// --- Entries from local files ---

// A new entry in `aiguillage` for a non-empty file; nothing otherwise.
std::optional<Tache> tache_depuis_chemin(const std::filesystem::path& chemin);
// Queues the files for one project; a path already pending or spotted for that project is
// skipped. Gives the number added; the pages are told and envois.json rewritten in every case.
std::uint64_t ajouter(app::Appli& appli, const std::vector<std::filesystem::path>& chemins,
                      std::string projet, std::string projet_titre);

// --- Replies of the upload routes ---

// The failure of one step of an upload.
struct EchecEnvoi {
    enum class Genre : std::uint8_t { a_reprendre, abandon, attendre };
    Genre genre = Genre::a_reprendre;
    std::string message;        // a_reprendre, abandon
    std::uint64_t secondes = 0; // attendre

    static EchecEnvoi a_reprendre(std::string message) {
        return {Genre::a_reprendre, std::move(message), 0};
    }
    static EchecEnvoi abandon(std::string message) {
        return {Genre::abandon, std::move(message), 0};
    }
    static EchecEnvoi attendre(std::uint64_t secondes) { return {Genre::attendre, {}, secondes}; }
    bool operator==(const EchecEnvoi&) const = default;
};
template <class T> using IssueEnvoi = std::expected<T, EchecEnvoi>;

// "audio/wav", "audio/mpeg" ... from the extension; "application/octet-stream" otherwise.
std::string type_mime(const std::filesystem::path& chemin);
// The journal line "envoi : {description} : {erreur}"; gives the description and a full stop.
std::string noter_echec(app::Appli& appli, std::string_view description, std::string_view erreur);
std::string reponse_illisible(app::Appli& appli, std::string_view erreur);

// POSTs the JSON body with "Authorization: Bearer {jeton}" and hands the outcome to the network
// state; the reply's JSON value, or the failure (503 comes back as a wait).
boost::asio::awaitable<IssueEnvoi<nlohmann::json>>
lire_reponse(app::Appli& appli, std::string adresse, std::string jeton, nlohmann::json corps);
// The text member `cle` of a reply, or a_reprendre "Le site n'a pas renvoyé « {cle} »."
IssueEnvoi<std::string> champ_texte(const nlohmann::json& reponse, std::string_view cle);
// Records the stored object as a file of the entry's project ("register_file"), and the file's
// identifier in the entry. Failures are always a_reprendre.
boost::asio::awaitable<IssueEnvoi<void>> rattacher(app::Appli& appli, Tache tache,
                                                   session::Session session, std::string cle,
                                                   std::string chemin_stockage,
                                                   std::uint64_t taille);

// --- Chunked upload ---

inline constexpr std::uint64_t TAILLE_MORCEAU_DEFAUT = 8'388'608;
inline constexpr std::uint64_t TAILLE_MORCEAU_MAX = 67'108'864;
inline constexpr std::size_t NUMEROS_PAR_SIGNATURE = 8;

// Chunks of `taille_morceau` bytes: their number, and the offset and length of chunk `numero`
// (numbered from 1; length 0 beyond the end).
std::uint64_t nombre_morceaux(std::uint64_t taille, std::uint64_t taille_morceau);
std::pair<std::uint64_t, std::uint64_t>
etendue_morceau(std::uint64_t numero, std::uint64_t taille_morceau, std::uint64_t taille);

// Sends a file larger than TAILLE_ENVOI_SIMPLE_MAX through "/api/depot-morceaux", resuming the
// entry's open upload when the file has not changed; gives the storage path.
boost::asio::awaitable<IssueEnvoi<std::string>>
envoyer_en_morceaux(std::filesystem::path chemin, std::uint64_t taille, std::uint64_t modifie,
                    app::Appli& appli, Tache tache, session::Session session);

// --- The worker ---

inline constexpr std::uint64_t TAILLE_ENVOI_SIMPLE_MAX = 25'165'823;

// What the worker keeps while it runs: the storage-busy waits granted to each entry.
struct EtatTravailleur {
    std::unordered_map<std::string, std::uint32_t> attentes_stockage;
};

// The one task that empties the queue; never returns. Started once by the set-up hook.
boost::asio::awaitable<void> travailleur(app::Appli& appli);
// One cycle of it, pauses included.
boost::asio::awaitable<void> cycle(app::Appli& appli, std::shared_ptr<EtatTravailleur> etat);

} // namespace velk::envois
