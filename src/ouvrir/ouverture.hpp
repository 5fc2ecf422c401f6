#pragma once
// Opening a project of the service: its folder found or made, what other local copies hold
// copied in, its files brought down (session files first when the music software is to open
// it), and the music software started on the session.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "etat/registre.hpp"
#include "socle/resultat.hpp"

namespace velk::app {
class Appli;
}
namespace velk::descente {
struct FichierADescendre;
}

namespace velk::ouvrir {

// Whether `dossier` may hold project `projet`: registered for it, or registered for no project
// when `accepte_libre` (callers pass whether it is empty); else the sentence that says why not.
Resultat<void> dossier_deja_lie(const std::filesystem::path& dossier, std::string_view projet,
                                const registre::Projets& projets, bool accepte_libre);

// What the clone copied.
struct Clonage {
    std::optional<std::filesystem::path> source; // the other copy used, when there was one
    std::uint64_t fichiers = 0;
    std::uint64_t octets = 0;
};

// Blocking. Copies into `dossier` what another registered folder of the project holds (a
// non-empty one first, then the first in path order; never one inside `dossier` or holding
// it), each copy keeping its source's content, modification time and registry record, so that
// nothing comes down for it. What is already in `dossier` is never replaced; links are neither
// followed nor copied; partial downloads and set-aside versions are skipped. A file that cannot
// be copied is skipped without a word (and nothing half-written stays).
Clonage cloner_depuis_ailleurs(app::Appli& appli, const std::string& projet,
                               const std::filesystem::path& dossier);

// --- The opening ---

using ListeDescente = std::vector<descente::FichierADescendre>;
using CarteVersions = std::unordered_map<std::string, std::int32_t>;

// Brings project `projet` onto this computer and gives its folder: the linked folder, else its
// library place (checked free, created, filled from other local copies and registered); then
// the files the plan finds missing or out of date. With `session_d_abord`, only the session
// files and, for a Live set, the files the set names are down when it returns: the rest comes
// down in a background task. Progress events carry `annonce`.
boost::asio::awaitable<Resultat<std::filesystem::path>>
ouvrir_projet(app::Appli& appli, std::string annonce, std::string projet, bool session_d_abord);

// Downloads the rest of an opening without progress events; a failure is only logged.
boost::asio::awaitable<void> finir_en_fond(app::Appli& appli, std::string projet,
                                           ListeDescente fichiers, CarteVersions versions);

// A file the cloud keeps online only, found in a project folder.
struct Coquille {
    std::filesystem::path chemin;
    std::uint64_t taille = 0;
    bool operator==(const Coquille&) const = default;
};

// The online-only files under `dossier` (links not entered).
std::vector<Coquille> chercher_coquilles(const std::filesystem::path& dossier);

// Waits, looking once a second, until none of the files is online-only, reporting step
// "icloud"; fails after 180 s without a byte more on disk, or after an hour.
boost::asio::awaitable<Resultat<void>> attendre_icloud(app::Appli& appli, std::string annonce,
                                                       std::vector<Coquille> coquilles);

// The session files of the list (a music program's session extension, in no program's own
// folder below the project folder), then the others; each in the list's order.
std::pair<ListeDescente, ListeDescente> separer_sessions(const ListeDescente& fichiers,
                                                         const std::filesystem::path& projet);

// The files whose destination's name key is in `cles`, then the others; each in order.
std::pair<ListeDescente, ListeDescente> separer_nommes(const ListeDescente& fichiers,
                                                       const std::unordered_set<std::string>& cles);

// The name keys of the paths a Live set names (relative ones joined to the set's folder); none
// for a set that cannot be read.
std::unordered_set<std::string> cles_du_set(const std::filesystem::path& set);

// --- Launching the music software, opening one file ---

// The shell's outcome codes: above 32 is success.
inline constexpr int SHELL_REUSSI = 33;
inline constexpr int SHELL_SANS_APPLICATION = 31;
inline constexpr int SHELL_INTROUVABLE = 2;
inline constexpr int SHELL_REFUSE = 5;

// Without `argument`, opens the file with the desktop's default application; with it, starts
// the file as a program with that one argument (argv form, never through a shell). The code of
// the outcome.
int executer_shell(app::Appli& appli, const std::filesystem::path& fichier,
                   const std::optional<std::string>& argument = std::nullopt);

// Opens the session in its music program: its default application first, else the executable
// found at `programme` (the program itself, or in its folder at most three levels down, named
// after one of the program's application names). Blocks while it looks.
Resultat<void> lancer_dans_logiciel(app::Appli& appli, const std::filesystem::path& programme,
                                    const std::filesystem::path& session);

// Opens a file with its default application, never a program, an installer, a script or a
// bundle.
Resultat<void> ouvrir_fichier(app::Appli& appli, const std::filesystem::path& fichier);

// True when the extension (after the last dot, lower-cased) is one of a program, installer or
// script.
bool est_programme(const std::filesystem::path& chemin);
// The same, or a package or installer of this platform ("appimage", "deb", "rpm", "snap",
// "flatpak", "flatpakref"): what is refused by its name alone, before anything comes down.
bool refuse_par_son_nom(const std::filesystem::path& chemin);

// True when the path holds, or lies inside, the registered folder of a project being opened.
bool touche_une_ouverture(app::Appli& appli, const std::filesystem::path& chemin);

} // namespace velk::ouvrir
