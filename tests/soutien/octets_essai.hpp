#pragma once
// Bytes for test files and bodies that no compression or coincidence makes look alike: the same
// seed gives the same bytes, another seed others.

#include <cstddef>
#include <cstring>
#include <random>
#include <string>

namespace velk::soutien {

inline std::string octets_au_hasard(std::size_t n, unsigned graine) {
    std::mt19937_64 gen(graine);
    std::string s(n + 8, '\0');
    for (std::size_t i = 0; i < n; i += 8) {
        const auto mot = gen();
        std::memcpy(s.data() + i, &mot, 8);
    }
    s.resize(n);
    return s;
}

} // namespace velk::soutien
