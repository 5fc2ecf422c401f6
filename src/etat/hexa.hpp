#pragma once
// One hexadecimal digit, for the few decoders of the state layer (percent escapes, the escape
// of a path's bytes that are not UTF-8).

namespace velk::texte {

// The digit's value, either case; -1 for any other character.
constexpr int chiffre_hexa(char c) {
    if (c >= '0' && c <= '9') {
        return c - '0';
    }
    if (c >= 'a' && c <= 'f') {
        return c - 'a' + 10;
    }
    if (c >= 'A' && c <= 'F') {
        return c - 'A' + 10;
    }
    return -1;
}

} // namespace velk::texte
