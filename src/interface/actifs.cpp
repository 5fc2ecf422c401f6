/*
 * Looks assets up by key in a table built into the program, decompresses the one found and names
 * its content type from the ending of its key. Each lookup scans the table and decompresses again,
 * as nothing is cached, so a caller that needs the same bytes often should keep them. The hook
 * script and the window icon bypass this path: they are handed out directly as views.
 */
#include "interface/actifs.hpp"

#include <algorithm>
#include <array>
#include <memory>
#include <utility>

#include <brotli/decode.h>

namespace velk::actifs {

// Written by cmake/actifs.cmake from interface/ and icons/.
namespace construits {
Table table();
std::optional<std::string_view> crochet();
std::span<const std::uint8_t> icone();
} // namespace construits

namespace {

// Far above the largest asset; only a damaged table could ask for more.
constexpr std::size_t TAILLE_MAXIMALE = std::size_t{64} << 20;

// Decompresses into a buffer that grows as needed, since the plain size is not known beforehand.
// 1,000 stored bytes that hold 10,000 plain ones start at 4,096, grow to 8,192 then 16,384, and
// are cut to 10,000 at the end.
std::optional<std::vector<std::uint8_t>> decompresser(std::span<const std::uint8_t> stockes) {
    std::unique_ptr<BrotliDecoderState, decltype(&BrotliDecoderDestroyInstance)> etat(
        BrotliDecoderCreateInstance(nullptr, nullptr, nullptr), &BrotliDecoderDestroyInstance);
    if (!etat) {
        return std::nullopt;
    }
    std::vector<std::uint8_t> clair(std::max<std::size_t>(stockes.size() * 4, 4096));
    std::size_t reste_entree = stockes.size();
    const std::uint8_t* entree = stockes.data();
    std::size_t ecrits = 0;
    for (;;) {
        // Worked out again on each turn, because growing the buffer may move it. The input pointer
        // and count are not reset: Brotli advances them and resumes where it stopped.
        std::size_t reste_sortie = clair.size() - ecrits;
        std::uint8_t* sortie = clair.data() + ecrits;
        const auto r = BrotliDecoderDecompressStream(etat.get(), &reste_entree, &entree,
                                                     &reste_sortie, &sortie, nullptr);
        ecrits = clair.size() - reste_sortie;
        if (r == BROTLI_DECODER_RESULT_SUCCESS) {
            // Bytes after the end of the stream mean the entry is not what was stored.
            if (reste_entree != 0) {
                return std::nullopt;
            }
            clair.resize(ecrits);
            return clair;
        }
        // All the input was given from the start, so a decoder asking for more means a truncated
        // entry and fails like damaged data.
        if (r != BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT || clair.size() >= TAILLE_MAXIMALE) {
            return std::nullopt;
        }
        clair.resize(std::min(clair.size() * 2, TAILLE_MAXIMALE));
    }
}

bool finit_par(std::string_view s, std::string_view fin) {
    // The size test must come first: the subtraction would wrap around for a key shorter than the
    // ending.
    return s.size() >= fin.size() && s.substr(s.size() - fin.size()) == fin;
}

} // namespace

Table table() {
    return construits::table();
}

std::optional<std::vector<std::uint8_t>> chercher(std::string_view cle) {
    return chercher(table(), cle);
}

std::optional<std::vector<std::uint8_t>> chercher(Table t, std::string_view cle) {
    // With duplicate keys, the first entry wins, even when its bytes do not decompress.
    const auto it = std::find_if(t.begin(), t.end(), [&](const Entree& e) { return e.cle == cle; });
    if (it == t.end()) {
        return std::nullopt;
    }
    return decompresser(it->octets);
}

std::vector<std::string_view> cles(Table t) {
    std::vector<std::string_view> sortie;
    sortie.reserve(t.size());
    for (const auto& e : t) {
        // Views on the table's own keys, not copies: they are valid as long as the text behind the
        // table.
        sortie.push_back(e.cle);
    }
    return sortie;
}

std::string_view type_contenu(std::string_view cle) {
    // The text kinds say their charset: a custom scheme's page is not read as UTF-8 otherwise.
    static constexpr std::array<std::pair<std::string_view, std::string_view>, 6> types = {{
        {".html", "text/html; charset=utf-8"},
        {".css", "text/css; charset=utf-8"},
        {".js", "text/javascript; charset=utf-8"},
        {".png", "image/png"},
        {".woff2", "application/font-woff"},
        {".txt", "text/plain; charset=utf-8"},
    }};
    // Only the ending counts, letter case included: "/a.js.png" is a PNG, while "/A.PNG" gets the
    // default type.
    for (const auto& [extension, type] : types) {
        if (finit_par(cle, extension)) {
            return type;
        }
    }
    return "application/octet-stream";
}

std::optional<std::string_view> crochet_bureau() {
    return construits::crochet();
}

std::span<const std::uint8_t> icone_fenetre_rgba() {
    return construits::icone();
}

} // namespace velk::actifs
