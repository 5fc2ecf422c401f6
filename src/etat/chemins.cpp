/*
 * Works out where the program's state files live, creates their folder for the user alone, and
 * finds the home folder that the defaults rest on. `dossier_donnees_plateforme` derives a folder
 * from the environment, while the file lookups use the one the `Appli` already holds. A lookup
 * checks the file name first and creates the folder only once the name has passed. Failures come
 * back as an empty optional, false or a fallback path, and the file-system calls report through
 * error codes that are not passed on.
 */
#include "etat/chemins.hpp"

#include <cstdlib>
#include <system_error>
#include <vector>

#include "etat/texte.hpp"
#include "noyau/appli.hpp"
#include "socle/fichiers_plateforme.hpp"
#include "socle/systeme.hpp"

namespace velk::chemins {

namespace fs = std::filesystem;

namespace {

const char* variable_non_vide(const char* nom) {
    const char* v = std::getenv(nom);
    return (v != nullptr && *v != '\0') ? v : nullptr;
}

std::optional<fs::path> personnel_selon_mots_de_passe() {
    auto compte = plateforme::compte_systeme();
    if (!compte || compte->dossier.empty()) {
        return std::nullopt;
    }
    return compte->dossier;
}

// A state file name is one path component: a caller that builds it from a service value must
// not be able to reach outside the data folder.
bool nom_simple(std::string_view nom) {
    // "." and ".." hold no slash, so they are refused by name; a NUL would end the path early in a
    // system call.
    return !nom.empty() && nom != "." && nom != ".." && nom.find('/') == std::string_view::npos &&
           nom.find('\0') == std::string_view::npos;
}

} // namespace

std::optional<fs::path> dossier_personnel() {
    if (const char* home = variable_non_vide("HOME")) {
        return fs::path(home);
    }
    return personnel_selon_mots_de_passe();
}

std::uint64_t place_libre() {
    auto dossier = dossier_personnel();
    if (!dossier || !texte::est_utf8(dossier->native())) {
        dossier = fs::path("/");
    }
    return plateforme::espace_libre(*dossier);
}

std::optional<fs::path> dossier_donnees_plateforme(std::string_view identifiant) {
    if (identifiant.empty()) {
        return std::nullopt;
    }
    // XDG base directories: a relative value is to be ignored.
    if (const char* xdg = variable_non_vide("XDG_DATA_HOME"); xdg != nullptr && *xdg == '/') {
        return fs::path(xdg) / identifiant;
    }
    auto home = dossier_personnel();
    if (!home) {
        return std::nullopt;
    }
    return *home / ".local" / "share" / identifiant;
}

std::optional<fs::path> fichier_donnees_sans_creer(app::Appli& appli, std::string_view nom) {
    const auto& dossier = appli.dossier_donnees();
    if (!dossier || !nom_simple(nom)) {
        return std::nullopt;
    }
    return *dossier / nom;
}

std::optional<fs::path> fichier_donnees(app::Appli& appli, std::string_view nom) {
    auto chemin = fichier_donnees_sans_creer(appli, nom);
    if (!chemin) {
        return std::nullopt;
    }
    // The optional read here is known to be set, since the lookup above gives a path only when
    // there is a data folder.
    if (!creer_dossier_donnees(*appli.dossier_donnees())) {
        return std::nullopt;
    }
    return chemin;
}

bool creer_dossier_donnees(const fs::path& dossier, bool fermer) {
    std::error_code ec;
    if (fs::is_directory(dossier, ec)) {
        constexpr auto AUTRES = fs::perms::group_all | fs::perms::others_all;
        // Only the group and other bits are removed; the owner's stay as they are.
        if (fermer && (fs::status(dossier, ec).permissions() & AUTRES) != fs::perms::none) {
            fs::permissions(dossier, AUTRES, fs::perm_options::remove, ec);
        }
        return true;
    }
    // The parents are shared folders (~/.local/share): they keep the system's usual modes.
    if (dossier.has_parent_path()) {
        fs::create_directories(dossier.parent_path(), ec);
    }
    // Also false when the folder has appeared in the meantime, so the modes are replaced only on a
    // folder this call made; the last test still accepts the other one.
    const bool cree = fs::create_directory(dossier, ec);
    if (cree) {
        fs::permissions(dossier, fs::perms::owner_all, fs::perm_options::replace, ec);
    }
    return fs::is_directory(dossier, ec);
}

} // namespace velk::chemins
