// The title key of a name.

#include "veille/importation_cles.hpp"

#include "etat/texte.hpp"
#include "live/logiciels.hpp"

#include <algorithm>
#include <array>

namespace velk::importation {

namespace {

// Reduces a name to the key under which disk names and project titles are compared. cle_de_titre
// joins the blanks, composes the accents, cuts a session name down to its stem, then drops a final
// project word; cle_de_titre_nue runs it, cuts the closing marks and runs it again. The helpers
// pass views into the caller's text, so that text must outlive them. Endings to look for must be
// written in lower case, because only the name's side is lowered.
char bas_ascii(char c) {
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

// Endings are compared on ASCII letters only: a full case mapping could change the byte length
// of the text (the Kelvin sign becomes "k") and the cut would then fall in the wrong place.
bool finit_par(std::string_view texte, std::string_view fin) {
    return texte.size() >= fin.size() &&
           std::equal(fin.begin(), fin.end(), texte.end() - static_cast<std::ptrdiff_t>(fin.size()),
                      [](char a, char b) { return a == bas_ascii(b); });
}

// The size test keeps the subtraction below from wrapping round. The search then goes from the
// last possible start down to 0: for 10 bytes and a word of 7, from 3 to 0.
std::size_t derniere_occurrence(std::string_view texte, std::string_view mot) {
    if (texte.size() < mot.size()) {
        return std::string_view::npos;
    }
    for (std::size_t i = texte.size() - mot.size() + 1; i-- > 0;) {
        if (finit_par(texte.substr(i, mot.size()), mot)) {
            return i;
        }
    }
    return std::string_view::npos;
}

// Runs of white space become one blank; the ends go.
std::string mots_joints(std::string_view nom) {
    std::string sortie;
    sortie.reserve(nom.size());
    bool blanc_en_attente = false;
    for (std::size_t i = 0; i < nom.size();) {
        const std::size_t debut = i;
        if (texte::est_blanc(texte::caractere_suivant(nom, i))) {
            blanc_en_attente = true;
            continue;
        }
        // The blank is written only once a further character follows, which is what drops blanks
        // at both ends.
        if (blanc_en_attente && !sortie.empty()) {
            sortie += ' ';
        }
        blanc_en_attente = false;
        sortie.append(nom.substr(debut, i - debut));
    }
    return sortie;
}

// `octets` must not exceed the text's size; callers check the ending first.
std::string_view sans_fin(std::string_view texte, std::size_t octets) {
    return texte::rogner(texte.substr(0, texte.size() - octets));
}

// The stem of a session file name without its label, backup ending or "_0N" number.
std::string_view tige_de_session(std::string_view tige) {
    tige = texte::rogner(tige);
    if (tige.ends_with(']')) {
        if (const std::size_t crochet = tige.rfind(" ["); crochet != std::string_view::npos) {
            tige = tige.substr(0, crochet);
        }
    }
    static constexpr std::array<std::string_view, 6> SAUVEGARDES = {
        " (backup)", "_backup", "-backup", " backup", "_bak", "-bak"};
    // At most one ending goes, as the first match returns: "Nuit_02_backup" gives "Nuit_02".
    for (const std::string_view fin : SAUVEGARDES) {
        if (finit_par(tige, fin)) {
            return sans_fin(tige, fin.size());
        }
    }
    // Numbered backups: "Nuit_backup12" gives "Nuit", while "Nuit_backup_b" stays because what
    // follows the 7 bytes of "_backup" must be digits only.
    if (const std::size_t place = derniere_occurrence(tige, "_backup");
        place != std::string_view::npos) {
        const std::string_view reste = tige.substr(place + 7);
        if (std::all_of(reste.begin(), reste.end(), [](char c) { return c >= '0' && c <= '9'; })) {
            return texte::rogner(tige.substr(0, place));
        }
    }
    const std::size_t n = tige.size();
    // Only 01 to 09 count as a version number: "Nuit_02" gives "Nuit", "Nuit_12" stays. Four bytes
    // at least, so that something is left before it.
    if (n >= 4 && (tige[n - 3] == '_' || tige[n - 3] == '-') && tige[n - 2] == '0' &&
        tige[n - 1] >= '1' && tige[n - 1] <= '9') {
        return sans_fin(tige, 3);
    }
    return tige;
}

} // namespace

std::string cle_de_titre(std::string_view nom) {
    std::string texte = texte::composer(mots_joints(nom));
    if (const std::size_t point = texte.rfind('.');
        point != std::string::npos &&
        logiciels::extension_connue(std::string_view(texte).substr(point + 1))) {
        // The stem is a view into `texte`, hence a new string before `texte` is replaced.
        texte = std::string(tige_de_session(std::string_view(texte).substr(0, point)));
    }
    for (const std::string_view fin : {std::string_view(" project"), std::string_view(" projet")}) {
        if (finit_par(texte, fin)) {
            const std::string_view avant = sans_fin(texte, fin.size());
            return avant.empty() ? texte : std::string(avant);
        }
    }
    return texte;
}

std::string cle_de_titre_nue(std::string_view titre) {
    const std::string cle = cle_de_titre(titre);
    std::size_t fin = 0;
    for (std::size_t i = 0; i < cle.size();) {
        const char32_t c = texte::caractere_suivant(cle, i);
        // `fin` ends up just past the last character that is neither blank nor mark: 4 for "Nuit
        // ✅".
        if (!texte::est_blanc(c) && c != 0x2705 && c != 0x2714 && c != 0xFE0F && c != 0x1F504) {
            fin = i;
        }
    }
    // Keyed again because the marks hid the ending: "Nuit Projet ✅" is cut to "Nuit Projet", then
    // gives "Nuit".
    return fin == 0 ? cle : cle_de_titre(std::string_view(cle).substr(0, fin));
}

} // namespace velk::importation
