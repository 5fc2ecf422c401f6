#pragma once
// Looking at the disk again before the follower acts on the service. A batch is sorted from
// what the disk showed when it closed; a save that moves the previous version aside and writes
// the new one a few seconds later, or a file deleted and written again, changes that picture.
// Just before a trash, a rename or a move is sent, the paths concerned are looked at once more,
// and what changed, or changed too recently, waits for the folder's next batch.

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "etat/registre.hpp"

namespace velk::app {
class Appli;
}

namespace velk::suivi_mac {

struct Disparu;
struct Paire;

// A vanished path is acted on only once neither it nor a folder above it had an event for this
// long: the gap of a save that moves a set aside before it writes the new one.
inline constexpr auto CALME_CHEMIN = std::chrono::seconds(10);

// --- What the watch threads tell ---

// One path of an event, at the program's clock.
void noter_evenement(app::Appli& appli, const std::filesystem::path& chemin);

// True when `chemin`, or a folder above it, had an event less than CALME_CHEMIN ago.
bool change_recemment(app::Appli& appli, const std::filesystem::path& chemin);

// While it lives, the watch thread of `racine` takes the paths put back for its next batch.
class GuetInscrit {
public:
    GuetInscrit(app::Appli& appli, std::filesystem::path racine);
    ~GuetInscrit();
    GuetInscrit(const GuetInscrit&) = delete;
    GuetInscrit& operator=(const GuetInscrit&) = delete;

private:
    app::Appli& appli_;
    std::string cle_;
};

// Puts paths back into the next batch of the watched folder that holds them (the deepest). A
// path that no watched folder holds is only said in the journal.
void reporter(app::Appli& appli, const std::vector<std::filesystem::path>& chemins);

// The paths put back for `racine`'s next batch, taken out.
std::vector<std::filesystem::path> reprendre_reportes(app::Appli& appli,
                                                      const std::filesystem::path& racine);

// Watched folders with paths put back and not yet taken by their watch thread.
std::size_t reportes_en_attente(app::Appli& appli);

// --- The looks ---

// Whether a path is there by its own lstat. Only a path the system says is not there counts as
// gone; one it cannot examine may well be.
enum class Presence { la, absent, inconnu };
Presence presence(const std::filesystem::path& chemin);

// Just before a deletion is sent: true when its path is still not there and nothing happened to
// it lately. Otherwise (it came back, cannot be examined, or changed within CALME_CHEMIN) the
// path is put back for the next batch, where a file that came back is a change, and false.
bool revoir_disparu(app::Appli& appli, const Disparu& disparu);

// Just before a pair's rename or move is sent: true when its old path is still not there and
// nothing happened to it lately, and its new path is still a file of the size and date the sort
// saw. Otherwise both paths are put back for the next batch, and false.
bool revoir_paire(app::Appli& appli, const Paire& paire);

// Just before a project folder's move is followed (the registry, the mirror journal, the
// project's title on the site): true when the old folder is still not there and nothing happened
// to it lately, and the new one is still a folder. Otherwise both folders are put back for the
// next batch, and false.
bool revoir_dossier(app::Appli& appli, const std::filesystem::path& ancien,
                    const std::filesystem::path& nouveau);

// Why the followed folder cannot be read for a batch, or nothing when it can: it is gone, not a
// folder, or it holds nothing (the empty folder left where a disk was mounted) while the
// registry holds files under it, or none of the many files the registry holds under it is
// there. Read as deletions, each of these would delete everything.
std::optional<std::string> racine_illisible(const std::filesystem::path& racine,
                                            const registre::Registre* registre);

} // namespace velk::suivi_mac
