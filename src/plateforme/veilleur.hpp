#pragma once
// Folder watch: a watcher reports the changes below the folders it watches into a queue that one
// thread reads with a timed wait.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <variant>
#include <vector>

#include "socle/horloge.hpp"

namespace velk::plateforme {

enum class GenreChangement { creation, modification, suppression, renommage };

// For a rename, which side of the move lies in a watched folder.
enum class SensRenommage { les_deux, depart, arrivee };

struct ChangementFichier {
    GenreChangement genre = GenreChangement::modification;
    // One path; for a rename seen on both sides, the old path then the new one.
    std::vector<std::filesystem::path> chemins;
    bool dossier = false;
    SensRenommage sens = SensRenommage::les_deux; // renommage only
};

struct ErreurVeille {
    enum class Genre {
        debordement,     // the system dropped events: what changed meanwhile is unknown
        limite_atteinte, // the system's limit on watched folders is reached
        racine_perdue,   // a watched folder was removed or moved away
        autre,
    };
    Genre genre = Genre::autre;
    std::string message;
    std::optional<std::filesystem::path> chemin;
};

using EvenementVeille = std::variant<ChangementFichier, ErreurVeille>;

// The queue between a watcher and the thread that reads its events. Closed when the watcher
// stops; the reader then sees `fermee` once the queue is empty.
//
// Its memory is bounded: it holds at most `borne` events. When it is full, what comes is
// dropped and one overflow (`debordement`) follows the events it holds, so that the reader walks
// its folders again; the next overflow can only come once that one was taken. A modification of
// a single path whose creation or modification is still queued, with nothing of that path queued
// after it, adds nothing and is merged into it.
class FileVeille {
public:
    struct Fermee {};
    struct Delai {};
    using Attente = std::variant<EvenementVeille, Delai, Fermee>;

    static constexpr std::size_t BORNE = 65'536;
    explicit FileVeille(std::size_t borne = BORNE);

    void pousser(EvenementVeille evenement);
    void fermer();
    bool fermee() const;
    // The next event, or Delai after `delai` without one, or Fermee.
    Attente attendre(std::chrono::milliseconds delai);
    // The same until `echeance` of the program's clock, so that hand-moved time drives it.
    Attente attendre_jusqu_a(socle::horloge::Instant echeance);
    std::optional<EvenementVeille> prendre(); // without waiting
    // Events queued now, the overflow included.
    std::size_t taille() const;

private:
    // The queued events lie one after the other in one buffer, each as a compact record (a few
    // bytes of kind and flags, then its texts with their lengths), so that an event costs its
    // path's text and a few bytes rather than its own nodes on the heap. A position is counted
    // from the first byte ever queued: it stays the same while the buffer drops what was taken.
    using Position = std::uint64_t;
    // The text at `position`, a length and its bytes.
    std::string_view texte_a(Position position) const;
    struct HacheTexte {
        const FileVeille* file;
        std::size_t operator()(Position p) const noexcept;
    };
    struct MemeTexte {
        const FileVeille* file;
        bool operator()(Position a, Position b) const noexcept;
    };
    // What a wait that has ended gives, its lock held: the first event, the end, or the time-out.
    Attente issue_attente();
    // Under the lock: the first event taken out, its merge mark dropped.
    EvenementVeille retirer();
    mutable std::mutex verrou_;
    std::condition_variable signal_;
    const std::size_t borne_;
    std::vector<char> octets_;
    std::size_t tete_ = 0;   // index in `octets_` of the first queued record
    Position origine_ = 0;   // position of `octets_[0]`
    std::size_t nombre_ = 0; // events queued
    // Positions of the path texts of queued creations and modifications of one path, when
    // nothing of that path was queued after them: a new modification of it is merged there.
    // Hashed and compared by the text they point to.
    std::unordered_set<Position, HacheTexte, MemeTexte> fusionnables_;
    bool debordement_en_file_ = false;
    bool fermee_ = false;
};

class Veilleur {
public:
    virtual ~Veilleur() = default;
    // Starts watching `racine`, and everything below it when `recursif`. Fails with the reason
    // (limite_atteinte when the system's limit is reached, autre for a missing folder). On
    // reaching the limit nothing stays watched, unless `en_partie`: the folders watched by then
    // stay so, the root counts as watched, and the failure only says the rest is not.
    virtual std::expected<void, ErreurVeille>
    veiller(const std::filesystem::path& racine, bool recursif = true, bool en_partie = false) = 0;
    virtual void cesser(const std::filesystem::path& racine) = 0;
    virtual std::vector<std::filesystem::path> racines() const = 0;
    // Stops the watcher and closes its queue; no event follows. Also done by the destructor.
    virtual void arreter() = 0;
};

using FabriqueVeilleur = std::function<std::unique_ptr<Veilleur>(std::shared_ptr<FileVeille>)>;

// The system's watcher (inotify on Linux), with its own thread. Fails when the system refuses
// to give one.
std::expected<std::unique_ptr<Veilleur>, ErreurVeille>
creer_veilleur(std::shared_ptr<FileVeille> file);

} // namespace velk::plateforme
