#pragma once
// The SHA-256 of some bytes in lower-case hexadecimal, computed apart from the program's own
// code, to check what a server stored.

#include <string>
#include <string_view>

#include <fmt/format.h>
#include <openssl/evp.h>

namespace velk::soutien {

inline std::string sha256(std::string_view octets) {
    unsigned char sortie[EVP_MAX_MD_SIZE];
    unsigned int longueur = 0;
    EVP_Digest(octets.data(), octets.size(), sortie, &longueur, EVP_sha256(), nullptr);
    std::string hexa;
    for (unsigned int i = 0; i < longueur; ++i) {
        hexa += fmt::format("{:02x}", sortie[i]);
    }
    return hexa;
}

} // namespace velk::soutien
