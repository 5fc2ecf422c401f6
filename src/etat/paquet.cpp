#include "etat/paquet.hpp"

#include <string>
#include <system_error>

#include "etat/chemins.hpp"
#include "velk/reglages_construction.hpp"

namespace velk::fichiers {

namespace fs = std::filesystem;

namespace {

std::optional<fs::path> executable_courant() {
    std::error_code ec;
    auto chemin = fs::read_symlink("/proc/self/exe", ec);
    if (ec || chemin.empty()) {
        return std::nullopt;
    }
    return chemin;
}

} // namespace

std::optional<fs::path> paquet_application(const std::optional<fs::path>& executable) {
    if (!executable) {
        return std::nullopt;
    }
    fs::path dossier = *executable;
    for (int niveau = 0; niveau < 3; ++niveau) {
        // The root (and an empty or bare relative name) has no parent left to climb to.
        if (!dossier.has_relative_path()) {
            return std::nullopt;
        }
        auto parent = dossier.parent_path();
        if (parent == dossier) {
            return std::nullopt;
        }
        dossier = std::move(parent);
    }
    // Byte for byte, no case folding: "VELK.APP" is no bundle.
    if (dossier.has_relative_path() && dossier.extension() == ".app") {
        return dossier;
    }
    return std::nullopt;
}

std::optional<fs::path> paquet_application() {
    return paquet_application(executable_courant());
}

bool extension_presente(const std::optional<fs::path>& paquet) {
    if (!paquet) {
        return false;
    }
    std::error_code ec;
    return fs::is_directory(*paquet / fs::path(std::string(CHEMIN_EXTENSION)), ec);
}

bool extension_presente() {
    return extension_presente(paquet_application());
}

std::optional<fs::path> conteneur_groupe(const std::optional<fs::path>& personnel,
                                         std::string_view identifiant) {
    if (!personnel) {
        return std::nullopt;
    }
    return *personnel / "Library/Group Containers" /
           (std::string(EQUIPE_DEVELOPPEUR) + "." + std::string(identifiant));
}

std::optional<fs::path> conteneur_groupe() {
    return conteneur_groupe(chemins::dossier_personnel(), construction::IDENTIFIANT);
}

} // namespace velk::fichiers
