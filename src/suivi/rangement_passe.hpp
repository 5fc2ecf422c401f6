#pragma once
// The tidying pass over one activity's followed folder, and the proposal that asks the user
// before any of its moves is made.

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "socle/resultat.hpp"
#include "suivi/rangement.hpp"

namespace velk::app {
class Appli;
}

namespace velk::rangement {

// Undoes the gestures of the undo journal, newest first, overwriting nothing, then renames the
// journal "annule.jsonl". The number of gestures undone; "données introuvables" without a data
// folder, "Rien à annuler." without a journal.
Resultat<std::uint64_t> annuler(app::Appli& appli);

// Files under the folder (links not followed, system files left out; a folder that cannot be
// listed and an entry whose kind cannot be read count one each).
std::uint64_t compter_fichiers(const std::filesystem::path& dossier);

// Sends the folder to the trash when it holds no file, forgets it in the registry and notes the
// gesture. False when it holds a file or the trash refused it.
bool jeter_si_vide(app::Appli& appli, const std::filesystem::path& dossier);

// The folders between the followed folder (left out) and each registered project folder that
// lies in it and is a folder on disk.
std::set<std::filesystem::path> dossiers_de_passage(app::Appli& appli,
                                                    const std::filesystem::path& suivi);

// --- The tidying pass ---

// What a tidying pass did, or, for a dry run or an unclear tree, what it would do.
struct Bilan {
    std::uint64_t deplaces = 0;
    std::uint64_t en_place = 0;
    std::uint64_t jetes = 0;
    std::vector<std::string> en_attente_de_live;
    std::vector<std::string> ambigus;
    std::vector<std::string> erreurs;
    std::vector<std::pair<std::filesystem::path, std::filesystem::path>> plan;
    bool operator==(const Bilan&) const = default;
};

// Moves the service announced: added to by the followers, taken whole by a real pass.
std::atomic<std::uint64_t>& DEPLACEMENTS_ANNONCES();

// `chemin` relative to `dossier` as text ("a/b"), or in full when it does not lie in it.
std::string relatif_ou_entier(const std::filesystem::path& dossier,
                              const std::filesystem::path& chemin);

// Puts each project folder of `dossier` where the activity's site tree places it ("En cours" or
// "Sortis", then its service folders), sends empty folders to the trash and cleans the
// registry; only `projet`'s folder when given. `a_blanc`: nothing changes, the plan is given.
// Fails with the site tree's sentence.
boost::asio::awaitable<Resultat<Bilan>> ranger(app::Appli& appli, std::string org,
                                               std::filesystem::path dossier,
                                               std::optional<std::string> projet, bool a_blanc);

// The pure part of the pass once the site tree is known (the tests give it their own trees).
Bilan ranger_avec_arbre(app::Appli& appli, const ArbreSite& arbre,
                        const std::filesystem::path& dossier,
                        const std::optional<std::string>& projet, bool a_blanc);

// True when `cible` lies strictly inside `dossier`, by components once "." and ".." are read: a
// target built from the service's names that does not is never moved nor proposed.
bool cible_dans_le_suivi(const std::filesystem::path& dossier, const std::filesystem::path& cible);

using Deplacement = std::pair<std::filesystem::path, std::filesystem::path>;

// Works out the tidying's moves (dry run), keeps those that can be made now and, when they make
// a proposal other than the last one asked, asks the user without waiting for the answer. Fails
// with the dry run's sentence.
boost::asio::awaitable<Resultat<void>> proposer(app::Appli& appli, std::string org,
                                                std::filesystem::path dossier);

// The question shown for these moves: the first 12 lines of `texte`, then how many more.
std::string message_d_accord(const std::string& texte, std::size_t nombre);

// Asks the user on the blocking pool and, on "Ranger", makes the moves with their undo lines,
// then sends to the trash the folders of `suivi` (the followed folder) that the moves emptied.
boost::asio::awaitable<void> demander_accord(app::Appli& appli, std::string texte,
                                             std::vector<Deplacement> deplacements,
                                             std::filesystem::path suivi = {});

// Forgets the remembered proposal and journal lists, as at a start of the program (tests).
void oublier_memoires_pour_essai();

} // namespace velk::rangement
