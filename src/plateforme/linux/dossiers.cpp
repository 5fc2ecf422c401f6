/*
 * Resolves the user's folders from the XDG variables, with defaults under the home folder, then
 * builds on them the folders of one application and the storage paths of its web view. Nothing is
 * created or checked on disk. A folder that cannot be determined is nullopt, and that passes up
 * through the callers.
 */
#include "plateforme/dossiers.hpp"

#include <cerrno>
#include <cstdlib>
#include <pwd.h>
#include <string>
#include <unistd.h>
#include <vector>

namespace velk::plateforme {

namespace {

namespace fs = std::filesystem;

std::optional<fs::path> variable_absolue(const char* nom) {
    const char* v = std::getenv(nom);
    // A relative value counts as unset, as the XDG specification asks; the same test rejects an
    // empty one.
    if (v == nullptr || *v != '/') {
        return std::nullopt;
    }
    return fs::path(v);
}

std::optional<fs::path> personnel() {
    if (const char* home = std::getenv("HOME"); home != nullptr && *home != '\0') {
        return fs::path(home);
    }
    // An empty HOME must not turn every folder into one relative to the working folder.
    std::vector<char> tampon(4096);
    for (;;) {
        passwd entree{};
        passwd* trouve = nullptr;
        const int rc = getpwuid_r(getuid(), &entree, tampon.data(), tampon.size(), &trouve);
        // ERANGE means the buffer was too small for the entry: it doubles from 4096 bytes up to 1
        // MiB, where the error ends the search instead.
        if (rc == ERANGE && tampon.size() < (1U << 20)) {
            tampon.resize(tampon.size() * 2);
            continue;
        }
        if (rc != 0 || trouve == nullptr || trouve->pw_dir == nullptr || *trouve->pw_dir != '/') {
            return std::nullopt;
        }
        return fs::path(trouve->pw_dir);
    }
}

std::optional<fs::path> sous_personnel(const char* variable, const char* defaut) {
    if (auto v = variable_absolue(variable)) {
        return v;
    }
    auto home = personnel();
    if (!home) {
        return std::nullopt;
    }
    return *home / defaut;
}

} // namespace

std::optional<fs::path> dossier_connu(DossierConnu genre) {
    switch (genre) {
    case DossierConnu::donnees:
        return sous_personnel("XDG_DATA_HOME", ".local/share");
    case DossierConnu::configuration:
        return sous_personnel("XDG_CONFIG_HOME", ".config");
    case DossierConnu::cache:
        return sous_personnel("XDG_CACHE_HOME", ".cache");
    case DossierConnu::execution:
        // Without its variable there is no runtime folder: no default under the home folder stands
        // in for it.
        return variable_absolue("XDG_RUNTIME_DIR");
    case DossierConnu::personnel:
        return personnel();
    }
    return std::nullopt;
}

std::optional<fs::path> dossier_application(DossierConnu genre, std::string_view identifiant) {
    // The identifier must stay one path component: a slash or ".." could lead out of the base
    // folder, and an empty one or "." would name the base itself.
    if (identifiant.empty() || identifiant.find('/') != std::string_view::npos ||
        identifiant == "." || identifiant == "..") {
        return std::nullopt;
    }
    auto base = dossier_connu(genre);
    if (!base) {
        return std::nullopt;
    }
    return *base / identifiant;
}

std::optional<DossiersVueWeb> dossiers_vue_web(std::string_view identifiant) {
    auto donnees = dossier_application(DossierConnu::donnees, identifiant);
    auto cache = dossier_application(DossierConnu::cache, identifiant);
    if (!donnees || !cache) {
        return std::nullopt;
    }
    return DossiersVueWeb{*donnees / "vue-web", *cache / "vue-web",
                          *donnees / "vue-web" / "cookies.sqlite"};
}

} // namespace velk::plateforme
