#pragma once
// The desktop entries the program writes for itself: the autostart entry of the user's session
// and the entry that makes it the handler of its deep-link scheme.

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

namespace velk::plateforme {

struct ReglagesEntrees {
    std::string identifiant;
    std::string nom = "VELK";
    std::filesystem::path executable;
    // Settings handed to the program started with the session (the autostart entry then runs
    // `env NAME=VALUE… <executable>`); none: the executable alone.
    std::vector<std::pair<std::string, std::string>> environnement;
    // The XDG folders; nothing: from the environment (dossier_connu).
    std::optional<std::filesystem::path> dossier_configuration;
    std::optional<std::filesystem::path> dossier_donnees;
};

// The environment variables the program reads its service settings from at start.
inline constexpr std::string_view VARIABLES_REGLAGES[] = {
    "VELK_ADRESSE_SITE", "VELK_DOMAINE_BASE", "VELK_DOMAINE_TEMPS_REEL",
    "VELK_CA",           "VELK_STUDIO_ORG",   "VELK_STUDIO_NOM",
};
// Those of VARIABLES_REGLAGES set (not empty) in this process's environment, in that order.
std::vector<std::pair<std::string, std::string>> reglages_du_lancement();

// $XDG_CONFIG_HOME/autostart/<identifiant>.desktop, written to enable (the program started with
// no argument, and with the settings of `environnement`), deleted to disable. An entry that
// cannot hold a setting (a line break, an executable path that `env` would read as a setting)
// is an error, never an entry without it.
std::expected<void, std::error_code> regler_demarrage_auto(const ReglagesEntrees& reglages,
                                                           bool actif);
// True when that entry exists and is not switched off in it (Hidden, X-GNOME-Autostart-enabled).
bool demarrage_auto_actif(const ReglagesEntrees& reglages);
std::optional<std::filesystem::path> fichier_demarrage_auto(const ReglagesEntrees& reglages);

// $XDG_DATA_HOME/applications/<identifiant>.desktop declaring the program (Exec=<it> %u) as the
// handler of x-scheme-handler/<schema> for each scheme. Rewritten only when its content changes.
std::expected<void, std::error_code>
declarer_liens_profonds(const ReglagesEntrees& reglages, const std::vector<std::string>& schemas);
std::optional<std::filesystem::path> fichier_liens_profonds(const ReglagesEntrees& reglages);

// Adds `dossier` to the file manager's bookmarks ($XDG_CONFIG_HOME/gtk-3.0/bookmarks, or
// `fichier`), unless it is there already. True when it was added. A bookmarks file that cannot
// be read is never rewritten: that is an error.
std::expected<bool, std::error_code>
epingler_dossier(const std::filesystem::path& dossier,
                 const std::optional<std::filesystem::path>& fichier = std::nullopt);

// The Exec value for a program path: quoted by the desktop entry rules when needed, and with
// " %u" when `avec_adresse`. Nothing for a path that no entry can hold (a line break).
std::optional<std::string> valeur_exec(const std::filesystem::path& executable, bool avec_adresse);
// The same, started through `env` with those settings; `executable` alone when there are none.
std::optional<std::string>
valeur_exec(const std::filesystem::path& executable, bool avec_adresse,
            const std::vector<std::pair<std::string, std::string>>& environnement);

} // namespace velk::plateforme
