// Path and name helpers of chemins.hpp (its second section).
#include "etat/chemins.hpp"

#include "etat/texte.hpp"
#include "socle/systeme.hpp"

#include <algorithm>
#include <array>

namespace velk::chemins {

namespace {

// The root, "." and ".." are components but name no entry, so they have no file name and no
// extension.
bool est_nom(std::string_view composant) {
    return composant != "/" && composant != "." && composant != "..";
}

// Windows file time of a POSIX time: 100 ns intervals since 1601, 0 before that.
std::uint64_t temps_fichier(const plateforme::Fiche& fiche) {
    // Seconds from 1601-01-01 to 1970-01-01: a file dated 0 s and 250 ns gives 116444736000000002.
    constexpr std::int64_t ECART_1601 = 11'644'473'600;
    const std::int64_t secondes = fiche.modifie + ECART_1601;
    if (secondes < 0) {
        return 0;
    }
    return static_cast<std::uint64_t>(secondes) * 10'000'000ULL +
           static_cast<std::uint64_t>(fiche.nanos / 100);
}

// The last component under the rules of composants(), without building the list: the walks ask
// for names and extensions of every entry.
std::string_view dernier_composant(std::string_view s) {
    // Reads backwards, `fin` being the end of what is still to be looked at. For "a/b/./" the
    // trailing slash goes, "." at 4 is skipped by moving `fin` to 4, the next slash goes, and "b"
    // is returned.
    std::size_t fin = s.size();
    for (;;) {
        while (fin > 0 && s[fin - 1] == '/') {
            --fin;
        }
        if (fin == 0) {
            // Only slashes and skipped "." were there: "///" and "/." give "/", and an empty text
            // gives an empty view.
            return s.substr(0, s.empty() ? 0 : 1); // the root, or nothing
        }
        const std::size_t barre = s.rfind('/', fin - 1);
        const std::size_t debut = barre == std::string_view::npos ? 0 : barre + 1;
        const std::string_view morceau = s.substr(debut, fin - debut);
        if (morceau == "." && debut != 0) {
            fin = debut;
            continue;
        }
        return morceau;
    }
}

} // namespace

// The views point into `chemin`, which must outlive the list. ".." is kept as an ordinary
// component and never resolved. "/a//b/./" gives "/", "a" and "b".
std::vector<std::string_view> composants(const std::filesystem::path& chemin) {
    const std::string_view s = chemin.native();
    std::vector<std::string_view> sortie;
    std::size_t i = 0;
    if (!s.empty() && s[0] == '/') {
        sortie.push_back(s.substr(0, 1));
    }
    while (i < s.size()) {
        while (i < s.size() && s[i] == '/') {
            ++i;
        }
        const std::size_t debut = i;
        while (i < s.size() && s[i] != '/') {
            ++i;
        }
        const std::string_view morceau = s.substr(debut, i - debut);
        if (morceau.empty()) {
            continue;
        }
        // "." counts only as the very start of a relative path.
        if (morceau == "." && debut != 0) {
            continue;
        }
        sortie.push_back(morceau);
    }
    return sortie;
}

// Comparing whole components differs from comparing the raw text: "a/b" comes before "a-b" because
// "a" is shorter than "a-b", although the byte "-" is lower than "/". When one path begins with
// the other, the shorter one comes first.
int comparer(const std::filesystem::path& a, const std::filesystem::path& b) {
    const auto ca = composants(a);
    const auto cb = composants(b);
    const std::size_t n = std::min(ca.size(), cb.size());
    for (std::size_t i = 0; i < n; ++i) {
        if (const int c = ca[i].compare(cb[i]); c != 0) {
            return c < 0 ? -1 : 1;
        }
    }
    if (ca.size() == cb.size()) {
        return 0;
    }
    return ca.size() < cb.size() ? -1 : 1;
}

bool meme_chemin(const std::filesystem::path& a, const std::filesystem::path& b) {
    return comparer(a, b) == 0;
}

bool commence_par(const std::filesystem::path& chemin, const std::filesystem::path& base) {
    const auto cc = composants(chemin);
    const auto cb = composants(base);
    // The size test must come first, since `std::equal` reads as many components of `cc` as `cb`
    // has. "/ab" is not below "/a", while an empty `base` matches every path.
    return cc.size() >= cb.size() && std::equal(cb.begin(), cb.end(), cc.begin());
}

std::string texte_de(const std::filesystem::path& chemin) {
    return texte::utf8_lossy(chemin.native());
}

// The text test comes first, so the disk is asked only about a path that lies under `base`.
bool relatif_a(const std::filesystem::path& base, const std::filesystem::path& chemin) {
    if (!commence_par(chemin, base)) {
        return false;
    }
    const auto fiche = plateforme::examiner(chemin);
    return fiche && fiche->dossier();
}

std::string normaliser(const std::filesystem::path& chemin) {
    std::string sortie;
    bool premier = true;
    for (std::string_view composant : composants(chemin)) {
        if (!premier) {
            sortie += '/';
        }
        premier = false;
        sortie += texte::utf8_lossy(composant);
    }
    return sortie;
}

std::string nom_fichier(const std::filesystem::path& chemin) {
    const std::string_view nom = dernier_composant(chemin.native());
    if (nom.empty() || !est_nom(nom) || !texte::est_utf8(nom)) {
        return {};
    }
    return std::string(nom);
}

std::optional<std::string> extension_minuscule(const std::filesystem::path& chemin) {
    return extension_du_nom(dernier_composant(chemin.native()));
}

// A dot in first place starts a hidden name, not an extension: ".profile" gives nothing,
// "x.tar.GZ" gives "gz".
std::optional<std::string> extension_du_nom(std::string_view nom) {
    if (nom.empty() || !est_nom(nom)) {
        return std::nullopt;
    }
    const std::size_t point = nom.rfind('.');
    if (point == std::string_view::npos || point == 0) {
        return std::nullopt;
    }
    std::string extension(nom.substr(point + 1));
    // Only the part after the dot has to be UTF-8, so the Latin-1 name "caf\xE9.wav" still gives
    // "wav", although `nom_fichier` gives "" for it.
    if (!texte::est_utf8(extension)) {
        return std::nullopt;
    }
    // Changing A to Z alone leaves the bytes of multi-byte characters intact and does not depend
    // on the locale.
    for (char& c : extension) {
        if (c >= 'A' && c <= 'Z') {
            c = static_cast<char>(c - 'A' + 'a');
        }
    }
    return extension;
}

std::optional<DateFichier> date_modification(const std::filesystem::path& chemin) {
    const auto fiche = plateforme::examiner(chemin);
    if (!fiche) {
        return std::nullopt;
    }
    return DateFichier{fiche->taille, temps_fichier(*fiche)};
}

bool est_audio(const std::filesystem::path& chemin) {
    return est_audio_nom(dernier_composant(chemin.native()));
}

bool est_audio_nom(std::string_view nom) {
    static constexpr std::array<std::string_view, 9> COURTE = {"wav", "aif", "aiff", "flac", "mp3",
                                                               "m4a", "aac", "ogg",  "opus"};
    // The extension is already lower-cased, so the list must stay in lower case; "A.WAV" matches
    // "wav".
    const auto extension = extension_du_nom(nom);
    return extension && std::find(COURTE.begin(), COURTE.end(), *extension) != COURTE.end();
}

// Reads the parent's listing instead of asking whether the path exists, because a volume that
// ignores letter case would also say yes for another spelling.
bool retrouver_entree(const std::filesystem::path& chemin) {
    const std::string& texte = chemin.native();
    const std::string_view dernier = dernier_composant(texte);
    if (dernier.empty() || !est_nom(dernier)) {
        return false;
    }
    // `dernier` is a view into `texte`, so the distance between the two pointers is the name's
    // offset: in "/a/b/" the name starts at 3 and the parent is "/a/".
    const auto debut_nom = static_cast<std::size_t>(dernier.data() - texte.data());
    const std::string parent = texte.substr(0, debut_nom);
    // A bare relative name such as "b" has no parent text and is reported as not found.
    if (parent.empty()) {
        return false;
    }
    // A name that is not UTF-8 is found by its bytes alone: its lossy text would also match
    // another name that reads like it.
    const bool utf8 = texte::est_utf8(dernier);
    const std::string cle = utf8 ? texte::composer(dernier) : std::string();
    // A parent that cannot be opened gives the same answer as a missing entry.
    auto dossier = plateforme::LectureDossier::ouvrir(std::filesystem::path(parent));
    if (!dossier) {
        return false;
    }
    plateforme::EntreeDossier entree;
    while (dossier->suivante(entree)) {
        const std::string_view nom = entree.nom;
        // Equal bytes settle it without composing. Otherwise both names must be UTF-8, so that an
        // "é" stored as a letter and an accent matches the single-character form.
        if (nom == dernier || (utf8 && texte::est_utf8(nom) && texte::composer(nom) == cle)) {
            return true;
        }
    }
    return false;
}

} // namespace velk::chemins
