#pragma once
// Comparable forms of names written by people: the name key, the accent fold, the composition of
// decomposed accents, and the UTF-8 checks every path-to-text conversion uses.
//
// Pure functions on UTF-8 texts: no state, no lock, no failure. Invalid UTF-8 in an input is read
// as U+FFFD.

#include "etat/service.hpp"

#include <span>
#include <string>
#include <string_view>

namespace velk::texte {

// The comparison key of a name: two names match when their keys are equal byte for byte.
std::string cle_nom(std::string_view nom);

// Appends the characters to `sortie`, each lower-case Latin-1 letter folded to its ASCII letter.
void sans_accent(std::string_view caracteres, std::string& sortie);

// Lower-cased, combining marks U+0300-U+036F removed, Latin-1 letters folded; punctuation,
// spacing, æ and œ kept.
std::string sans_accents(std::string_view texte);
// The same with letter case kept: combining marks U+0300-U+036F removed, accented Latin-1
// letters of either case written as their ASCII letter of that case. For stored keys that show
// the names as the user wrote them.
std::string sans_accents_casse_gardee(std::string_view texte);

// The first row whose title has the name's key, else (for a name ending in " project") the first
// whose title has the same key without that suffix; null when none.
const service::ProjetDuSite* trouver_par_nom(std::string_view nom,
                                             std::span<const service::ProjetDuSite> lignes);

// A key without a final " project", trimmed.
std::string sans_suffixe_projet(std::string_view cle);

// Each base letter immediately followed by one of the 13 combining marks of the table becomes
// its composed letter. A fixed table, not Unicode normalisation.
std::string composer(std::string_view texte);

// True when the two names, once composed, differ and differ only by letter case.
bool meme_nom(std::string_view a, std::string_view b);

// Full Unicode lower-case mapping (root locale: final sigma, dotted capital I).
std::string minuscules(std::string_view texte);
// ASCII letters lower-cased, every other byte as it stands: for the parts of an address or a
// protocol that compare without letter case (schemes, hosts, header names).
std::string minuscules_ascii(std::string_view texte);
// Whether two texts are the same but for the letter case of ASCII letters.
bool egal_sans_casse_ascii(std::string_view a, std::string_view b);

// Removes Unicode white space at both ends, or at the end only.
std::string_view rogner(std::string_view texte);
std::string_view rogner_fin(std::string_view texte);

// --- Characters ---

// The character at byte `i`, moving `i` past it; an invalid sequence reads as U+FFFD and its
// maximal subpart is skipped. `i` must be below the text's size.
char32_t caractere_suivant(std::string_view texte, std::size_t& i);
// The letters and digits of the name key: ASCII letters and digits, Unicode alphabetic
// characters, decimal digits, letter numbers and other numbers.
bool lettre_ou_chiffre(char32_t c);
// Unicode White_Space.
bool est_blanc(char32_t c);

// --- UTF-8 ---

bool est_utf8(std::string_view octets);
// The bytes as UTF-8 text, each maximal invalid sequence replaced by U+FFFD.
std::string utf8_lossy(std::string_view octets);
// Number of characters (code points) of a text read as above.
std::size_t nombre_caracteres(std::string_view texte);

// "%" and two hexadecimal digits (either case) become that byte; everything else stays as it is.
std::string decoder_pourcents(std::string_view texte);

// A new random identifier (UUID version 4), lower-case and hyphenated.
std::string nouvel_uuid();

} // namespace velk::texte
