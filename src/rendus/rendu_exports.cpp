// The names of the exports filed into a project: the next number of the project's series.

#include "rendus/rendu.hpp"

#include <algorithm>
#include <array>
#include <cstdint>
#include <system_error>

#include <fmt/format.h>

#include "etat/texte.hpp"
#include "rendus/rendu_variante.hpp"
#include "veille/importation_cles.hpp"

namespace velk::rendu {

namespace fs = std::filesystem;

namespace {

// Compared with an extension already in lower case and without its dot.
constexpr std::array<std::string_view, 5> EXTENSIONS = {"wav", "aif", "aiff", "flac", "mp3"};
// In order of preference, as written back into the new name.
constexpr std::array<std::string_view, 4> MARQUES = {" map ", " map", " v", "_v"};

// ASCII letters only: the marks are ASCII, and the cuts must fall at the same byte in the name
// as written.
std::string ascii_minuscules(std::string_view texte) {
    std::string sortie(texte);
    for (auto& c : sortie) {
        if (c >= 'A' && c <= 'Z') {
            c = static_cast<char>(c - 'A' + 'a');
        }
    }
    return sortie;
}

// prefixe keeps the case of the name as written. marque points to a literal, so it outlives the
// name it was found in.
struct Serie {
    std::string prefixe;
    std::uint64_t numero = 0;
    std::string_view marque;
};

// A folder that cannot be opened adds nothing, and an error on the way ends the loop with the
// names read so far.
void lister(const fs::path& dossier, std::vector<std::string>& noms) {
    std::error_code ec;
    fs::directory_iterator it(dossier, ec);
    for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
        noms.push_back(texte::utf8_lossy(it->path().filename().native()));
    }
}

// Keeps in meilleure the series with the highest number. "Tune map 3.wav" has the stem "Tune map
// 3", one digit and " map " before it, which gives the prefix "Tune" and the number 3.
void examiner(std::string_view nom, std::optional<Serie>& meilleure) {
    const std::size_t point = nom.rfind('.');
    const std::string_view tige =
        texte::rogner(point == std::string_view::npos ? nom : nom.substr(0, point));
    const std::string basse = ascii_minuscules(tige);
    // A bare " map" stands for number 1 and only fills an empty meilleure. Its mark has no space
    // at the end, so after "Tune map.wav" alone comes "Tune map2".
    if (basse.ends_with(" map")) {
        if (!meilleure) {
            meilleure =
                Serie{std::string(texte::rogner(tige.substr(0, tige.size() - 4))), 1, " map"};
        }
        return;
    }
    std::size_t chiffres = 0;
    while (chiffres < basse.size() && basse[basse.size() - 1 - chiffres] >= '0' &&
           basse[basse.size() - 1 - chiffres] <= '9') {
        ++chiffres;
    }
    // Five digits or more are not taken as a series number, which also keeps stoull in range.
    if (chiffres < 1 || chiffres > 4) {
        return;
    }
    const std::uint64_t numero = std::stoull(basse.substr(basse.size() - chiffres));
    const std::string_view avant = std::string_view(basse).substr(0, basse.size() - chiffres);
    for (const auto marque : MARQUES) {
        if (!avant.ends_with(marque)) {
            continue;
        }
        // On equal numbers the name listed later wins, so one from Exports beats one from the
        // project folder.
        if (!meilleure || numero >= meilleure->numero) {
            meilleure =
                Serie{std::string(texte::rogner(tige.substr(0, avant.size() - marque.size()))),
                      numero, marque};
        }
        return;
    }
}

} // namespace

std::optional<std::string> exports_du_projet(const std::optional<std::string>& nom,
                                             const fs::path& dossier) {
    if (!nom) {
        return std::nullopt;
    }
    const std::string texte = texte::utf8_lossy(*nom);
    const std::size_t point = texte.rfind('.');
    if (point == std::string::npos || point == 0) {
        return std::nullopt;
    }
    // Kept as written for the new name: "WAV" stays "WAV".
    const std::string_view extension = std::string_view(texte).substr(point + 1);
    const std::string basse = ascii_minuscules(extension);
    if (std::find(EXTENSIONS.begin(), EXTENSIONS.end(), basse) == EXTENSIONS.end()) {
        return std::nullopt;
    }
    if (!nom_de_variante_texte(texte)) {
        return std::nullopt;
    }
    std::vector<std::string> noms;
    lister(dossier, noms);
    lister(dossier / "Exports", noms);
    std::optional<Serie> meilleure;
    for (const auto& n : noms) {
        examiner(n, meilleure);
    }
    // With "Tune v2.wav" and "Tune map 5.wav" the base is "Tune map 6"; with no series it is the
    // folder's key and " map". Nothing is reserved, so two calls before the file exists give the
    // same name.
    const std::string base =
        meilleure ? fmt::format("{}{}{}", sans_separateurs(meilleure->prefixe), meilleure->marque,
                                meilleure->numero + 1)
                  : fmt::format("{} map", sans_separateurs(importation::cle_du_fichier(dossier)));
    return fmt::format("{}.{}", base, extension);
}

} // namespace velk::rendu
