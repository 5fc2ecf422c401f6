#pragma once
// Opening a project of the service: its folder found or made, what other local copies hold
// copied in, its files brought down (session files first when the music software is to open
// it), and the music software started on the session.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "etat/registre.hpp"
#include "socle/resultat.hpp"

namespace velk::app {
class Appli;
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

} // namespace velk::ouvrir
