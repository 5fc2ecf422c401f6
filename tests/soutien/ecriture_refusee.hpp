#pragma once
// While an EcritureRefusee lives, no state file in the folder it names can be written, as in a
// read-only or full folder: tests run as root, where permissions deny nothing. The journal's own
// file is not a state file and stays writable, so that tests can read what it said.

#include <filesystem>
#include <system_error>
#include <utility>

#include "etat/chemins.hpp"
#include "etat/disque.hpp"

namespace velk::soutien {

class EcritureRefusee {
public:
    explicit EcritureRefusee(std::filesystem::path dossier,
                             std::errc erreur = std::errc::read_only_file_system) {
        disque::refuser_ecriture_pour_essai(
            [dossier = std::move(dossier),
             erreur](const std::filesystem::path& chemin) -> std::optional<std::error_code> {
                if (chemins::commence_par(chemin, dossier)) {
                    return std::make_error_code(erreur);
                }
                return std::nullopt;
            });
    }
    ~EcritureRefusee() { disque::refuser_ecriture_pour_essai({}); }
    EcritureRefusee(const EcritureRefusee&) = delete;
    EcritureRefusee& operator=(const EcritureRefusee&) = delete;
};

} // namespace velk::soutien
