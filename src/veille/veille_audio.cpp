/*
 * Judges a path by its last component and its extension, without checking that it is a regular
 * file, which the watcher's callers do themselves.
 */
#include "veille/veille_audio.hpp"

#include "etat/chemins.hpp"
#include "etat/texte.hpp"

#include <algorithm>
#include <array>
#include <string_view>

namespace velk::veille {

bool est_audio(const std::filesystem::path& chemin) {
    const auto parties = chemins::composants(chemin);
    if (parties.empty()) {
        return false;
    }
    const std::string_view nom = parties.back();
    // Tested before the extension, since "._prise.wav" ends like real audio.
    if (texte::est_utf8(nom) && nom.size() >= 2 && nom.starts_with("._")) {
        return false;
    }
    static constexpr std::array<std::string_view, 16> LONGUE = {
        "wav", "aif", "aiff", "aifc", "mp3",  "flac", "m4a", "aac",
        "ogg", "oga", "opus", "wma",  "alac", "caf",  "dsf", "wv"};
    const auto extension = chemins::extension_minuscule(chemin);
    // A path without an extension stops at the first operand, so the empty optional is not
    // dereferenced.
    return extension && std::find(LONGUE.begin(), LONGUE.end(), *extension) != LONGUE.end();
}

} // namespace velk::veille
