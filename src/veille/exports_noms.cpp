/*
 * Recognises working files by their extension alone and finds a free name for a file about to be
 * placed. place_dans_dossier relies on chemin_libre, which probes the disk name by name. Nothing
 * is reserved: a name found free can be taken before the caller uses it, so the move itself must
 * still refuse to overwrite.
 */
#include "veille/exports_noms.hpp"

#include <cstdint>
#include <string>
#include <system_error>

#include "etat/chemins.hpp"
#include "etat/texte.hpp"
#include "live/logiciels.hpp"

namespace velk::exports {

bool fichier_de_travail(const std::filesystem::path& chemin) {
    const auto parties = chemins::composants(chemin);
    if (parties.empty()) {
        return false;
    }
    const std::string_view nom = parties.back();
    const std::size_t point = nom.rfind('.');
    // A name whose only dot is the first character (".tmp") or the last ("mix.") has no extension
    // here.
    if (point == std::string_view::npos || point == 0 || point + 1 == nom.size()) {
        return false;
    }
    const std::string extension = texte::minuscules(nom.substr(point + 1));
    return extension == "tmp" || logiciels::est_extension_propre(extension);
}

namespace {

bool occupe(const std::filesystem::path& chemin) {
    std::error_code e;
    return std::filesystem::exists(std::filesystem::symlink_status(chemin, e));
}

} // namespace

std::filesystem::path chemin_libre(const std::filesystem::path& chemin) {
    if (!occupe(chemin)) {
        return chemin;
    }
    // Native strings: a name that is not valid UTF-8 keeps its bytes.
    const auto tige = chemin.stem().native();
    const auto extension = chemin.extension().native();
    // A number already in the name stays in the stem: a taken "Mix (2).wav" gives "Mix (2)
    // (2).wav".
    for (std::uint64_t n = 2;; ++n) {
        auto candidat = chemin;
        candidat.replace_filename(tige + " (" + std::to_string(n) + ")" + extension);
        if (!occupe(candidat)) {
            return candidat;
        }
    }
}

} // namespace velk::exports

namespace velk::exports {

std::filesystem::path place_dans_dossier(const std::filesystem::path& dossier,
                                         const std::filesystem::path& fichier) {
    if (chemins::relatif(dossier, fichier)) {
        return fichier;
    }
    return chemin_libre(dossier / fichier.filename());
}

} // namespace velk::exports
