#pragma once
// Counting what a text (a journal, a page) holds.

#include <cstddef>
#include <string_view>

namespace velk::soutien {

// How many times `motif` occurs in `texte`, occurrences not overlapping.
inline std::size_t occurrences(std::string_view texte, std::string_view motif) {
    std::size_t n = 0;
    for (auto pos = texte.find(motif); pos != std::string_view::npos;
         pos = texte.find(motif, pos + motif.size())) {
        ++n;
    }
    return n;
}

} // namespace velk::soutien
