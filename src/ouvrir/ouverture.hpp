#pragma once
// Opening a project of the service: its folder found or made, what other local copies hold
// copied in, its files brought down (session files first when the music software is to open
// it), and the music software started on the session.

#include <filesystem>
#include <string>

#include "etat/registre.hpp"
#include "socle/resultat.hpp"

namespace velk::ouvrir {

// Whether `dossier` may hold project `projet`: registered for it, or registered for no project
// when `accepte_libre` (callers pass whether it is empty); else the sentence that says why not.
Resultat<void> dossier_deja_lie(const std::filesystem::path& dossier, std::string_view projet,
                                const registre::Projets& projets, bool accepte_libre);

} // namespace velk::ouvrir
