// The folder-relative path of chemins.hpp, whose names compare folded (accents, case): apart
// from the other path helpers, so that code that only splits, compares or shows paths links
// without the Unicode data the fold needs.
#include "etat/chemins.hpp"

#include "etat/texte.hpp"

namespace velk::chemins {

namespace {

// Names that are not UTF-8 match only byte for byte: their lossy texts may be alike while the
// names are two files.
bool composants_egaux_plies(std::string_view a, std::string_view b) {
    if (a == b) {
        return true;
    }
    return texte::est_utf8(a) && texte::est_utf8(b) &&
           texte::sans_accents(a) == texte::sans_accents(b);
}

} // namespace

std::optional<std::filesystem::path> relatif(const std::filesystem::path& dossier,
                                             const std::filesystem::path& chemin) {
    const auto cd = composants(dossier);
    const auto cc = composants(chemin);
    if (cc.size() < cd.size()) {
        return std::nullopt;
    }
    for (std::size_t i = 0; i < cd.size(); ++i) {
        if (!composants_egaux_plies(cd[i], cc[i])) {
            return std::nullopt;
        }
    }
    std::filesystem::path resultat = dossier;
    for (std::size_t i = cd.size(); i < cc.size(); ++i) {
        resultat /= std::filesystem::path(std::string(cc[i]));
    }
    return resultat;
}

} // namespace velk::chemins
