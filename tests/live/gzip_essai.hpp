#pragma once
// Gzip data written by zlib, for the Live set fixtures of the tests.

#include <zlib.h>

#include <stdexcept>
#include <string>
#include <string_view>

namespace velk::essai {

inline std::string gzip(std::string_view texte) {
    z_stream flux{};
    if (deflateInit2(&flux, Z_BEST_SPEED, Z_DEFLATED, 16 + MAX_WBITS, 8, Z_DEFAULT_STRATEGY) !=
        Z_OK) {
        throw std::runtime_error("deflateInit2");
    }
    std::string sortie(deflateBound(&flux, texte.size()), '\0');
    flux.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(texte.data()));
    flux.avail_in = static_cast<uInt>(texte.size());
    flux.next_out = reinterpret_cast<Bytef*>(sortie.data());
    flux.avail_out = static_cast<uInt>(sortie.size());
    const int etat = deflate(&flux, Z_FINISH);
    sortie.resize(flux.total_out);
    deflateEnd(&flux);
    if (etat != Z_STREAM_END) {
        throw std::runtime_error("deflate");
    }
    return sortie;
}

// A set's XML with one "<FileRef>" block per (relative path, path) pair; "" leaves it out.
inline std::string xml_de_set(std::initializer_list<std::pair<std::string, std::string>> refs) {
    std::string xml = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<Ableton><LiveSet>";
    for (const auto& [relatif, absolu] : refs) {
        xml += "<SampleRef><FileRef>";
        if (!relatif.empty()) {
            xml += "<RelativePath Value=\"" + relatif + "\" />";
        }
        if (!absolu.empty()) {
            xml += "<Path Value=\"" + absolu + "\" />";
        }
        xml += "</FileRef></SampleRef>";
    }
    return xml + "</LiveSet></Ableton>\n";
}

} // namespace velk::essai
