#pragma once
// Names on disk made from titles typed on the service, and free names for project folders.
//
// The names stay valid for Windows users of the same tree: reserved device names and trailing
// dots or spaces are avoided even though Linux would accept them.

#include "etat/chemins.hpp"
#include "etat/texte.hpp"

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace velk::noms {

// Linux refuses a file or folder name longer than this many bytes.
inline constexpr std::size_t OCTETS_NOM_LINUX = 255;
// Names made from titles stay within this many bytes: 120 or 200 characters of a non-Latin
// script would exceed what Linux takes, and the margin leaves room for the numbered suffixes
// (" (2)" ... " (999)") and the reserved-name mark added to them.
inline constexpr std::size_t OCTETS_NOM_MAX = 240;

// The first `caracteres` characters of a text, then as many of them as fit in `octets` bytes;
// never cut inside a character.
std::string_view debut_du_nom(std::string_view texte, std::size_t caracteres,
                              std::size_t octets = OCTETS_NOM_MAX);

// `base` followed by `suffixe`, the base shortened at a character boundary when the whole would
// exceed OCTETS_NOM_LINUX.
std::string avec_suffixe(std::string_view base, std::string_view suffixe);

// A name Windows accepts, from a text whose "/" and "\" the caller has already replaced.
std::string nom_sur(std::string_view texte);

// One safe file or folder name from any title; never empty, never "." or "..", never holding
// "/" or "\".
std::string chemin_sur(std::string_view titre);

struct NomLibre {
    std::string nom;
    bool change = false; // differs from the base name
    bool operator==(const NomLibre&) const = default;
};

// The first of the base name, "{base} (2)" ... "{base} (999)" whose path under `parent` has a
// name key no other project's folder has in `cles_prises`; when all are taken, a name made from
// the project's identifier, checked the same way. Every candidate fits in OCTETS_NOM_LINUX
// bytes: the base gives way to the suffix.
NomLibre nom_libre_parmi(std::string_view base, const std::filesystem::path& parent,
                         const std::vector<std::string>& cles_prises, std::string_view projet);

// `projets`: the registry's map from folder path to project identifier. Folders of `projet`
// itself do not count; the disk is not looked at.
template <class Projets>
NomLibre nom_libre(std::string_view base, const std::filesystem::path& parent,
                   const Projets& projets, std::string_view projet) {
    std::vector<std::string> prises;
    for (const auto& [chemin, identifiant] : projets) {
        if (identifiant != projet) {
            prises.push_back(texte::cle_nom(chemins::texte_de(std::filesystem::path(chemin))));
        }
    }
    return nom_libre_parmi(base, parent, prises, projet);
}

} // namespace velk::noms
