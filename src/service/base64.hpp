#pragma once
// Strict base64 readers. The sign-in cookies and the tokens of the service are read with exact
// alphabet and padding rules; the lenient decoders of the libraries accept what these refuse
// (stray padding, non-zero trailing bits), so they cannot be used here.

#include <optional>
#include <string>
#include <string_view>

namespace velk::base64 {

enum class Alphabet {
    standard, // "+" and "/"
    url,      // "-" and "_"
};

enum class Remplissage {
    exige,  // canonical "=" padding to a multiple of 4 characters
    refuse, // no "=" at all
};

// The decoded bytes, or nothing when the text breaks a rule: a character outside the alphabet,
// padding where it is refused or missing where it is required, a length that cannot end a
// quantum, or non-zero bits left over in the last character.
std::optional<std::string> decoder(std::string_view texte, Alphabet alphabet,
                                   Remplissage remplissage);

} // namespace velk::base64
