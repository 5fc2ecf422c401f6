#pragma once
// `main::preparer`, the shell's set-up hook, as the ordered list of its steps.
//
// The shell calls the hook once on its loop when the loop is ready. In one pass it reloads the
// saved state, creates the main window, starts every background task, job and thread of the
// program, connects the deep links and builds the tray, and returns; nothing it starts is
// awaited. The list below is that pass, in order; each entry says where its work runs, and each
// run of it keeps a record of what every step started.

#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <source_location>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "noyau/lancements.hpp"
#include "socle/resultat.hpp"

namespace velk::app {
class Appli;
}

namespace velk::main {

// Where a step's work runs.
enum class GenreEtape {
    crochet,        // in the hook itself, on the shell's loop
    tache_coquille, // a task of the shell's run time
    tache_fond,     // a task of FOND
    bloquant,       // a job of the shell's run time's blocking pool
    fil,            // a dedicated thread of the application
};

// What the steps share while the hook runs.
// The registry's checks at start (the library links, then the dry check and the clean-up) read
// the whole registry, which takes a while once years of projects are in it: they run on the
// blocking pool, in that order, so that the shell's loop stays free.
struct ControlesRegistre {
    std::mutex verrou;
    bool liens_lances = false;
    bool liens_faits = false;
    std::function<void()> apres_les_liens; // left by the dry check when it came first
};

struct Preparation {
    app::Appli& appli;
    // The existing files and folders named on the command line, for the drop handling.
    std::vector<std::filesystem::path> fichiers_ligne_de_commande;
    std::shared_ptr<ControlesRegistre> registre = std::make_shared<ControlesRegistre>();
};

struct Etape {
    std::string_view nom;
    GenreEtape genre = GenreEtape::crochet;
    // A failure ends the hook (and the start) at once; what earlier steps started keeps running.
    std::function<Resultat<void>(Preparation&)> faire;
    // The step's number in the start-up order (several entries may share one).
    int numero = 0;
};

// One step as a run of the hook carried it out: what it started, counted on the hook's thread
// (work that the started work starts in turn is its own), and what a step's blocking job went on
// to start once it ran (the catch-ups, one per link, that the links check starts).
struct EtapeFaite {
    int numero = 0;
    std::string nom;
    GenreEtape genre = GenreEtape::crochet;
    app::Lancements lances;
    app::Lancements puis;
    friend bool operator==(const EtapeFaite&, const EtapeFaite&) = default;
};

// Managed state object: the record of the hook's runs over an application, in the order its
// steps ran (a failed step included, with what it started before failing).
struct Deroulement {
    std::mutex verrou;
    std::vector<EtapeFaite> etapes;
};
std::vector<EtapeFaite> etapes_faites(app::Appli& appli);

using Tache = std::function<boost::asio::awaitable<void>(app::Appli&)>;
using Travail = std::function<void(app::Appli&)>;
using CorpsFil = std::function<void(app::Appli&, std::stop_token)>;

// Steps that start one thing, each with its own copy of the application handle. The tasks are
// started through `lancer_tache` and the blocking jobs through `lancer_travail`
// (noyau/taches.hpp): they end with an application that goes away first.
Etape dans_le_crochet(std::string_view nom, std::function<Resultat<void>(Preparation&)> faire);
Etape tache_coquille(std::string_view nom, Tache tache,
                     std::source_location lieu = std::source_location::current());
Etape tache_fond(std::string_view nom, Tache tache,
                 std::source_location lieu = std::source_location::current());
Etape travail_bloquant(std::string_view nom, Travail travail,
                       std::source_location lieu = std::source_location::current());
// The library's own background work: the file-manager extension's task on the shell's run time
// when the bundle holds the extension, else the name-following task. Exactly one of them.
Etape etape_bibliotheque(bool extension);
Etape fil(std::string_view nom, CorpsFil corps,
          std::source_location lieu = std::source_location::current());

// The hook's steps, in order.
const std::vector<Etape>& etapes_preparation();

// Runs `etapes` in order, noting each in the application's `Deroulement`, and stops at the first
// failure, which it returns. An exception that escapes a step is that step's failure; a thread
// the system refuses is one too, named after its step in the failure and in the journal.
Resultat<void> executer_etapes(app::Appli& appli, const std::vector<Etape>& etapes);

// The set-up hook: `etapes_preparation` over this application.
Resultat<void> preparer(app::Appli& appli);

// --- Steps carried out in the hook itself ---

// The existing files and folders among the arguments after the program path, in order.
std::vector<std::filesystem::path>
fichiers_des_arguments(const std::vector<std::string>& arguments);

// The files and folders a launch names (its argument list, the program path first; relative
// paths from `dossier`, its working folder), its options and deep links left out: the readable
// ones, in order, and the arguments that name nothing readable.
inline constexpr std::string_view TITRE_FICHIER_ILLISIBLE = "Fichier introuvable";
struct FichiersLancement {
    std::vector<std::filesystem::path> lisibles;
    std::vector<std::string> refuses;
};
FichiersLancement fichiers_du_lancement(const std::vector<std::string>& arguments,
                                        const std::filesystem::path& dossier);

// Says each refused argument in the journal and in one notification; gives the readable files.
std::vector<std::filesystem::path> fichiers_a_deposer(app::Appli& appli,
                                                      const std::vector<std::string>& arguments,
                                                      const std::filesystem::path& dossier);

// The registry's dry check: logs its dead links and its projects registered under several
// folders, and corrects nothing.
void registre_a_blanc(app::Appli& appli);
// Removes the registry's folder links that lie in folders the program makes itself (exports,
// renders, its trash); the file entries stay. Also makes sure the registry's writer exists.
void retirer_liens_fabriques(app::Appli& appli);

} // namespace velk::main
