#pragma once
// The road of one file to the service, shared by the per-file jobs of the mirror and of studio
// mode: path lock, wait for writers, fingerprint, in-progress row, attempts with their retry
// rules, and the registry entry of the stored file.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "socle/resultat.hpp"
#include "studio/montee_studio.hpp"

namespace velk::app {
class Appli;
}

namespace velk::miroir {

// What differs between the jobs that take the road.
struct MonteeFichier {
    std::filesystem::path chemin;
    std::string nom;    // the name on the service, and in the journal's lines
    std::string nature; // "session", "piste", "visuel" or "autre"
    std::string projet; // service project
    std::string titre;  // project title of the in-progress row
    // Where the search for a same-name, same-size twin starts; none: no search, no twin.
    std::optional<std::filesystem::path> arbre;
    bool rapatrie = false; // brought back from a cloud drive: noted in "rapatries.jsonl"
    std::optional<std::string> dossier;
    std::optional<std::string> fichier_id; // used when the path's lock remembers none
};

// What follows a failed attempt.
enum class Suite {
    attendre,   // busy storage: wait `pause`, the attempt not counted
    finir,      // the job ends with the text
    renouveler, // a new session, then the next attempt at once
    reessayer,  // wait `pause`, then the next attempt
};
struct ChoixSuite {
    Suite suite = Suite::finir;
    std::chrono::seconds pause{0};
    bool operator==(const ChoixSuite&) const = default;
};

// After attempt `essai` (from 1) failed with `erreur`, `occupes` busy refusals having been waited
// out already: a busy refusal waits the seconds it names, up to 30 times; from the third attempt
// anything ends the job; an expired session is renewed; a refused project ends at once; any
// other failure waits `essai` × 5 s.
ChoixSuite choisir_suite(std::string_view erreur, std::uint64_t essai, std::uint32_t occupes);

// The folder `profondeur` + 1 levels above the file, or none when the path runs out of parents.
std::optional<std::filesystem::path> racine_des_doubles(const std::filesystem::path& chemin,
                                                        std::uint32_t profondeur);

// The whole road: the service file's identifier (empty when the reply names none) or the
// sentence the job ends with. A file changed during the upload is still noted in the registry,
// with size and time 0, so that a later pass sends it again.
boost::asio::awaitable<Resultat<std::string>> monter_par_depot(app::Appli& appli,
                                                               MonteeFichier montee);

// Studio mode's file on the road: twin search bounded by its `profondeur`, the row titled by the
// bare key of its `titre`.
boost::asio::awaitable<Resultat<std::string>>
envoyer_fichier_studio(std::string projet, app::Appli& appli, studio::FichierAMonter fichier,
                       std::optional<std::string> dossier, std::optional<std::string> fichier_id);

// As a new version of `fichier_id`; when the service refuses that version (a refusal of its own,
// not a passing one, nor a session that expired), once more as a new file. Any other failure is
// returned as it is: a cut connection must not turn a version into a second file.
boost::asio::awaitable<Resultat<std::string>>
envoyer_version_ou_neuf(std::string projet, app::Appli& appli, studio::FichierAMonter fichier,
                        std::optional<std::string> dossier, std::optional<std::string> fichier_id);

} // namespace velk::miroir
