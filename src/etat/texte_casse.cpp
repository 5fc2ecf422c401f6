// The texts that need Unicode's character data (ICU): lower-case mapping, the letters and
// digits of the name key, and what is built on them. Apart from the rest of the texts, so that
// code that only checks, decodes or trims UTF-8 (paths, journal lines) links without ICU.

#include <unicode/uchar.h>
#include <unicode/ustring.h>
#include <unicode/utf16.h>

#include <vector>

#include "etat/texte.hpp"
#include "etat/texte_interne.hpp"

namespace velk::texte {

using namespace interne;

namespace {

// Full lower-case mapping as characters. ASCII goes straight; the rest through ICU.
std::u32string en_minuscules(std::string_view texte) {
    std::u32string sortie;
    if (est_ascii(texte)) {
        sortie.reserve(texte.size());
        for (char c : texte) {
            sortie += static_cast<char32_t>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
        }
        return sortie;
    }
    // ICU maps UTF-16, so the text is re-encoded first. The whole string goes to ICU in one call
    // rather than character by character, because a mapping can depend on the neighbours: a
    // capital sigma becomes "ς" at the end of a word and "σ" elsewhere.
    std::vector<UChar> source;
    source.reserve(texte.size());
    for (std::size_t i = 0; i < texte.size();) {
        const char32_t c = decoder(texte, i);
        // Characters above U+FFFF take two units: U+10400 becomes 0xD801 then 0xDC00.
        if (c > 0xFFFF) {
            source.push_back(U16_LEAD(c));
            source.push_back(U16_TRAIL(c));
        } else {
            source.push_back(static_cast<UChar>(c));
        }
    }
    // Lower-casing can lengthen a text, so 16 spare units usually spare a second call. When they
    // are not enough, ICU returns the length it needs and the next turn runs with exactly that
    // size.
    std::vector<UChar> cible(source.size() + 16);
    for (;;) {
        // Set again on each turn: ICU functions return at once when they are handed a code that
        // already holds a failure.
        UErrorCode erreur = U_ZERO_ERROR;
        const int32_t n =
            u_strToLower(cible.data(), static_cast<int32_t>(cible.size()), source.data(),
                         static_cast<int32_t>(source.size()), "", &erreur);
        if (erreur == U_BUFFER_OVERFLOW_ERROR) {
            cible.resize(static_cast<std::size_t>(n));
            continue;
        }
        if (U_FAILURE(erreur)) {
            cible.clear(); // cannot happen for valid input; keep the text unchanged then
            for (std::size_t i = 0; i < texte.size();) {
                sortie += decoder(texte, i);
            }
            return sortie;
        }
        cible.resize(static_cast<std::size_t>(n));
        break;
    }
    sortie.reserve(cible.size());
    // U16_NEXT moves `i` itself, by one unit or by two for a surrogate pair, so the loop header
    // must not advance it.
    for (int32_t i = 0; i < static_cast<int32_t>(cible.size());) {
        UChar32 c = 0;
        U16_NEXT(cible.data(), i, static_cast<int32_t>(cible.size()), c);
        sortie += static_cast<char32_t>(c);
    }
    return sortie;
}

} // namespace

bool lettre_ou_chiffre(char32_t c) {
    if (c < 0x80) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
    }
    const auto u = static_cast<UChar32>(c);
    if (u_hasBinaryProperty(u, UCHAR_ALPHABETIC)) {
        return true;
    }
    // The alphabetic property leaves digits out, so the three number categories are added: "٣"
    // (decimal), "Ⅳ" (letter number) and "²" (other number) all count.
    const int8_t categorie = u_charType(u);
    return categorie == U_DECIMAL_DIGIT_NUMBER || categorie == U_LETTER_NUMBER ||
           categorie == U_OTHER_NUMBER;
}

std::string minuscules(std::string_view texte) {
    std::string sortie;
    if (est_ascii(texte)) {
        sortie.assign(texte);
        for (char& c : sortie) {
            if (c >= 'A' && c <= 'Z') {
                c = static_cast<char>(c - 'A' + 'a');
            }
        }
        return sortie;
    }
    sortie.reserve(texte.size());
    for (char32_t c : en_minuscules(texte)) {
        encoder(c, sortie);
    }
    return sortie;
}

// Builds the key under which two spellings of a name meet: "Été -- N°2" gives "ete n 2". An input
// without a letter or digit gives an empty key, which callers must treat as no name.
std::string cle_nom(std::string_view nom) {
    std::string cle;
    cle.reserve(nom.size());
    bool espace_en_attente = false;
    // A separator is only noted here, and its space is written when the next kept character
    // arrives. A run of separators thus gives one space, and the key neither starts nor ends with
    // one.
    auto ajouter = [&](char32_t c) {
        if (!lettre_ou_chiffre(c)) {
            espace_en_attente = true;
            return;
        }
        if (espace_en_attente && !cle.empty()) {
            cle += ' ';
        }
        espace_en_attente = false;
        encoder(c, cle);
    };
    for (char32_t c : en_minuscules(nom)) {
        // Skipped before `ajouter`, which could take the mark for a separator and split the word:
        // "e" followed by U+0301 must stay inside its word.
        if (marque_combinante(c)) {
            continue;
        }
        // "æ" and "œ" become two letters, which `plier` cannot give since it returns a single
        // character.
        if (c == 0xE6) {
            ajouter('a');
            ajouter('e');
        } else if (c == 0x153) {
            ajouter('o');
            ajouter('e');
        } else {
            ajouter(plier(c));
        }
    }
    return cle;
}

// Unlike `cle_nom`, keeps spaces and punctuation and does not split "æ" or "œ" into two letters.
std::string sans_accents(std::string_view texte) {
    std::string sortie;
    sortie.reserve(texte.size());
    for (char32_t c : en_minuscules(texte)) {
        if (!marque_combinante(c)) {
            encoder(plier(c), sortie);
        }
    }
    return sortie;
}

const service::ProjetDuSite* trouver_par_nom(std::string_view nom,
                                             std::span<const service::ProjetDuSite> lignes) {
    const std::string cle = cle_nom(nom);
    // Without this, a name made of punctuation alone would match the first row whose title also
    // has an empty key.
    if (cle.empty()) {
        return nullptr;
    }
    // Full keys are tried on every row before any suffix is dropped, so an exact title wins over
    // an earlier row that matches only once reduced. Among equal keys the first row wins. The
    // pointer returned points into the caller's rows and lives no longer than they do.
    for (const service::ProjetDuSite& ligne : lignes) {
        if (cle_nom(ligne.title) == cle) {
            return &ligne;
        }
    }
    const std::string reduite = sans_suffixe_projet(cle);
    // The second pass runs only when the searched name itself lost a suffix and something is left
    // of it.
    if (reduite == cle || reduite.empty()) {
        return nullptr;
    }
    for (const service::ProjetDuSite& ligne : lignes) {
        if (sans_suffixe_projet(cle_nom(ligne.title)) == reduite) {
            return &ligne;
        }
    }
    return nullptr;
}

bool meme_nom(std::string_view a, std::string_view b) {
    const std::string ca = composer(a);
    const std::string cb = composer(b);
    if (ca == cb) {
        return false;
    }
    return minuscules(ca) == minuscules(cb);
}

} // namespace velk::texte
