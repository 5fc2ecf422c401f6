#pragma once
// The command line: the program's own options, read before anything starts (no window, no data
// folder, no lock), and the files and links that the launch hands to the program.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "noyau/appli.hpp"

namespace velk::main {

// Prints the help or the version and ends; runs on the headless shell; opens the panel, or the
// renders window.
inline constexpr std::string_view OPTION_AIDE = "--help";
inline constexpr std::string_view OPTION_VERSION = "--version";
inline constexpr std::string_view OPTION_SANS_FENETRE = "--sans-fenetre";
inline constexpr std::string_view OPTION_PANNEAU = "--panneau";
// Opens the renders window once the set-up hook has returned.
inline constexpr std::string_view OPTION_RENDUS = "--rendus";
// Ends the running copy, as the tray's "Quitter" does (scripts/lancer uses it).
inline constexpr std::string_view OPTION_QUITTER = "--quitter";
// After it, every argument is a file, even one that begins with "-".
inline constexpr std::string_view FIN_DES_OPTIONS = "--";

// Exit code of a command line the program does not understand.
inline constexpr int CODE_OPTION_INCONNUE = 2;

struct LectureOptions {
    enum class Issue { lancer, aide, version, inconnue };
    Issue issue = Issue::lancer;
    std::string inconnue; // the first option not understood
};

// The launch's arguments without the shell option, as the program sees them.
std::vector<std::string> arguments_du_programme(const std::vector<std::string>& arguments);
// Whether the option is among the arguments after the program path.
bool demande(const std::vector<std::string>& arguments, std::string_view option);

// Reads the options of a launch's full argument list (the program path first).
LectureOptions lire_options(const std::vector<std::string>& arguments);

// The help, in full: usage, options, environment variables and the data folder.
std::string texte_aide(const app::Reglages& reglages,
                       const std::optional<std::filesystem::path>& donnees);

// Answers --help, --version and an unknown option: the text goes to `sortie` (or `erreurs`) and
// the exit code is given; nothing when the program should start.
struct ReponseOptions {
    int code = 0;
    std::string sortie;
    std::string erreurs;
};
std::optional<ReponseOptions>
repondre_aux_options(const std::vector<std::string>& arguments, const app::Reglages& reglages,
                     const std::optional<std::filesystem::path>& donnees);

// The arguments of a launch (the program path first) that name files to deposit: neither the
// program's own options nor deep links.
std::vector<std::string> arguments_fichiers(const std::vector<std::string>& arguments);

} // namespace velk::main
