#include "live/live.hpp"

#include "etat/texte.hpp"

#include <zlib.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>

namespace velk::live {

std::optional<std::string> texte_du_set(const std::filesystem::path& chemin, std::size_t borne) {
    // O_NONBLOCK: a pipe named like a set must not block the scan; it is refused below.
    const int fd = ::open(chemin.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
    if (fd < 0) {
        return std::nullopt;
    }
    struct Fermeture {
        int fd;
        ~Fermeture() { ::close(fd); }
    } fermeture{fd};
    struct stat etat {};
    if (::fstat(fd, &etat) != 0 || !S_ISREG(etat.st_mode)) {
        return std::nullopt;
    }

    z_stream flux{};
    if (inflateInit2(&flux, 16 + MAX_WBITS) != Z_OK) { // gzip wrapper only, no raw or zlib data
        return std::nullopt;
    }
    struct Fin {
        z_stream& flux;
        ~Fin() { inflateEnd(&flux); }
    } fin{flux};

    std::array<unsigned char, 1 << 16> entree{};
    std::string texte;
    bool premier_bloc = true;
    int etat_zlib = Z_OK;
    while (etat_zlib != Z_STREAM_END) {
        ssize_t lu = ::read(fd, entree.data(), entree.size());
        if (lu < 0 && errno == EINTR) {
            continue;
        }
        if (lu <= 0) {
            return std::nullopt; // read error, or the data ends before the gzip stream does
        }
        if (premier_bloc) {
            // Not gzip (plain XML, say): refuse before inflating anything.
            if (lu < 2 || entree[0] != 0x1f || entree[1] != 0x8b) {
                return std::nullopt;
            }
            premier_bloc = false;
        }
        flux.next_in = entree.data();
        flux.avail_in = static_cast<uInt>(lu);
        while (flux.avail_in > 0 && etat_zlib != Z_STREAM_END) {
            const std::size_t avant = texte.size();
            const std::size_t place = std::min<std::size_t>(1 << 18, borne + 1 - avant);
            texte.resize(avant + place);
            flux.next_out = reinterpret_cast<Bytef*>(texte.data() + avant);
            flux.avail_out = static_cast<uInt>(place);
            etat_zlib = inflate(&flux, Z_NO_FLUSH);
            texte.resize(avant + place - flux.avail_out);
            if (etat_zlib != Z_OK && etat_zlib != Z_STREAM_END && etat_zlib != Z_BUF_ERROR) {
                return std::nullopt;
            }
            if (texte.size() > borne) {
                return std::nullopt; // stop inflating at the bound
            }
        }
    }
    if (!texte::est_utf8(texte)) {
        return std::nullopt;
    }
    return texte;
}

} // namespace velk::live
