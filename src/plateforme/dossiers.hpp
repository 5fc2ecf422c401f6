#pragma once
// The user's known folders, from the XDG base directory variables with their defaults.

#include <filesystem>
#include <optional>
#include <string_view>

namespace velk::plateforme {

enum class DossierConnu {
    donnees,       // $XDG_DATA_HOME, else <home>/.local/share
    configuration, // $XDG_CONFIG_HOME, else <home>/.config
    cache,         // $XDG_CACHE_HOME, else <home>/.cache
    execution,     // $XDG_RUNTIME_DIR; no default
    personnel,     // HOME when set and not empty, else the password database's entry
};

// Nothing when the folder cannot be determined. A variable that is empty or holds a relative
// path is ignored, as the XDG base directory rules say. Nothing is created.
std::optional<std::filesystem::path> dossier_connu(DossierConnu genre);

// The program's folder under a known folder: <dossier>/<identifiant>.
std::optional<std::filesystem::path> dossier_application(DossierConnu genre,
                                                         std::string_view identifiant);

// Where the desktop shell's web views keep their data: website data, cache, and the persistent
// cookie store (the sign-in lives there, so a reset of the web view's data keeps that file).
struct DossiersVueWeb {
    std::filesystem::path donnees; // <data>/<identifiant>/vue-web
    std::filesystem::path cache;   // <cache>/<identifiant>/vue-web
    std::filesystem::path cookies; // <data>/<identifiant>/vue-web/cookies.sqlite
};
std::optional<DossiersVueWeb> dossiers_vue_web(std::string_view identifiant);

} // namespace velk::plateforme
