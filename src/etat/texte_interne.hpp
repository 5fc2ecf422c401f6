#pragma once
// The UTF-8 steps shared by the two halves of the texts (etat/texte.cpp and, for what needs
// Unicode's character data, etat/texte_casse.cpp). Not for use elsewhere: etat/texte.hpp is the
// interface.

#include <string>
#include <string_view>

namespace velk::texte::interne {

// The character at `i`, moving `i` past it (see caractere_suivant).
char32_t decoder(std::string_view s, std::size_t& i);
// Appends the character's UTF-8 bytes.
void encoder(char32_t c, std::string& sortie);
bool est_ascii(std::string_view s);
// A lower-case Latin-1 letter folded to its ASCII letter; any other character as it is.
char32_t plier(char32_t c);
// U+0300 to U+036F.
bool marque_combinante(char32_t c);

} // namespace velk::texte::interne
