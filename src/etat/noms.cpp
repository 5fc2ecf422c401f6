#include "etat/noms.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <unordered_set>

namespace velk::noms {

namespace {

constexpr std::size_t MAX_CARACTERES = 120;
// An identifier in a free name: a service identifier is 36 characters.
constexpr std::size_t OCTETS_IDENTIFIANT = 64;

bool reserve(std::string_view racine) {
    static constexpr std::array<std::string_view, 4> SIMPLES = {"CON", "PRN", "AUX", "NUL"};
    if (std::find(SIMPLES.begin(), SIMPLES.end(), racine) != SIMPLES.end()) {
        return true;
    }
    return racine.size() == 4 && (racine.starts_with("COM") || racine.starts_with("LPT")) &&
           racine[3] >= '1' && racine[3] <= '9';
}

// The text before the first ".", trailing white space removed, ASCII letters upper-cased.
std::string racine_de(std::string_view texte) {
    // Only the end is trimmed: leading white space stays part of the stem.
    std::string racine(texte::rogner_fin(texte.substr(0, texte.find('.'))));
    for (char& c : racine) {
        if (c >= 'a' && c <= 'z') {
            c = static_cast<char>(c - 'a' + 'A');
        }
    }
    return racine;
}

// A reserved device name is recognised by its stem, whatever extension follows ("aux.txt"
// names the device too): the mark goes at the end of the stem, which then names nothing.
void marquer_si_reserve(std::string& nom) {
    if (reserve(racine_de(nom))) {
        nom.insert(std::min(nom.find('.'), nom.size()), 1, '_');
    }
}

} // namespace

std::string_view debut_du_nom(std::string_view texte, std::size_t caracteres, std::size_t octets) {
    std::size_t fin = 0;
    for (std::size_t compte = 0; fin < texte.size() && compte < caracteres; ++compte) {
        std::size_t suivant = fin + 1;
        while (suivant < texte.size() &&
               (static_cast<unsigned char>(texte[suivant]) & 0xC0) == 0x80) {
            ++suivant;
        }
        if (suivant > octets) {
            break;
        }
        fin = suivant;
    }
    return texte.substr(0, fin);
}

std::string avec_suffixe(std::string_view base, std::string_view suffixe) {
    const std::size_t place =
        OCTETS_NOM_LINUX > suffixe.size() ? OCTETS_NOM_LINUX - suffixe.size() : 0;
    std::string nom(debut_du_nom(base, base.size(), place));
    nom += suffixe;
    return nom;
}

std::string nom_sur(std::string_view entree) {
    const std::string texte = texte::utf8_lossy(entree);
    std::string sortie;
    sortie.reserve(texte.size());
    for (std::size_t i = 0; i < texte.size(); ++i) {
        const auto c = static_cast<unsigned char>(texte[i]);
        if (c < 0x20 || c == 0x7F || c == '"' || c == '*' || c == ':' || c == '<' || c == '>' ||
            c == '?' || c == '|') {
            sortie += '-';
        } else if (c == 0xC2 && i + 1 < texte.size() &&
                   static_cast<unsigned char>(texte[i + 1]) >= 0x80 &&
                   static_cast<unsigned char>(texte[i + 1]) <= 0x9F) {
            sortie += '-'; // U+0080 to U+009F
            ++i;
        } else {
            sortie += static_cast<char>(c);
        }
    }
    while (!sortie.empty() && (sortie.back() == '.' || sortie.back() == ' ')) {
        sortie.pop_back();
    }
    marquer_si_reserve(sortie);
    return sortie;
}

std::string chemin_sur(std::string_view titre) {
    std::string texte;
    texte.reserve(titre.size());
    for (char c : texte::utf8_lossy(titre)) {
        if (c == '/' || c == '\\') {
            texte += ':';
        } else if (c != '\0') {
            texte += c;
        }
    }
    // The mark of a reserved name adds a character: a name cut at the limit is cut one further
    // then, so that the safe name, given again, comes back as it is.
    std::string sortie;
    for (std::size_t limite = MAX_CARACTERES;; --limite) {
        // Trimming white space can bare a final "." or a reserved stem, which the next round
        // mends, until nothing changes.
        sortie = std::string(debut_du_nom(texte, limite));
        for (std::string avant; avant != sortie;) {
            avant = std::move(sortie);
            sortie = std::string(texte::rogner(nom_sur(avant)));
        }
        if (limite == 0 || debut_du_nom(sortie, MAX_CARACTERES).size() == sortie.size()) {
            break;
        }
    }
    if (sortie.empty() || sortie == "." || sortie == "..") {
        return "sans nom";
    }
    return sortie;
}

NomLibre nom_libre_parmi(std::string_view base, const std::filesystem::path& parent,
                         const std::vector<std::string>& cles_prises, std::string_view projet) {
    const std::unordered_set<std::string> prises(cles_prises.begin(), cles_prises.end());
    auto libre = [&](const std::string& candidat) {
        const std::filesystem::path chemin = parent / std::filesystem::path(candidat);
        return !prises.contains(texte::cle_nom(chemins::texte_de(chemin)));
    };
    if (std::string candidat = avec_suffixe(base, ""); libre(candidat)) {
        return {candidat, candidat != base};
    }
    for (int n = 2; n <= 999; ++n) {
        if (std::string candidat = avec_suffixe(base, fmt::format(" ({})", n)); libre(candidat)) {
            return {candidat, true};
        }
    }
    // Every numbered name is taken: the project's own identifier tells its folder apart. The
    // loop ends, since only finitely many keys are taken and the number always fits.
    const std::string_view court = debut_du_nom(projet, 8);
    if (std::string candidat = avec_suffixe(base, fmt::format(" ({})", court)); libre(candidat)) {
        return {candidat, true};
    }
    const std::string_view identifiant = debut_du_nom(projet, projet.size(), OCTETS_IDENTIFIANT);
    for (int n = 2;; ++n) {
        if (std::string candidat = avec_suffixe(base, fmt::format(" ({}) {}", identifiant, n));
            libre(candidat)) {
            return {candidat, true};
        }
    }
}

} // namespace velk::noms
