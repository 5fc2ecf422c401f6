#pragma once
// What the benches that compare the program with a peer tool measure alike: the process's peak
// memory, and the disk brought up to date between two runs so that neither pays for the other's
// writes.

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <cstdint>
#include <string>
#include <string_view>

#include <fcntl.h>
#include <unistd.h>

namespace velk::bancs {

// Base64 in its URL alphabet without padding, as the service's session cookie and its token are
// written, for the benches that forge a signed-in session.
inline std::string base64_url(std::string_view octets) {
    static constexpr std::string_view SIGNES =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
    std::string sortie;
    std::uint32_t acc = 0;
    int bits = 0;
    for (const char c : octets) {
        acc = (acc << 8) | static_cast<unsigned char>(c);
        bits += 8;
        while (bits >= 6) {
            bits -= 6;
            sortie.push_back(SIGNES[(acc >> bits) & 0x3F]);
        }
    }
    if (bits > 0) {
        sortie.push_back(SIGNES[(acc << (6 - bits)) & 0x3F]);
    }
    return sortie;
}

// VmHWM of this process in KiB, -1 when it cannot be read.
inline long pic_memoire_kio() {
    std::ifstream statut("/proc/self/status");
    std::string ligne;
    while (std::getline(statut, ligne)) {
        if (ligne.starts_with("VmHWM:")) {
            return std::strtol(ligne.c_str() + 6, nullptr, 10);
        }
    }
    return -1;
}

// Writes what the file system of `dossier` holds in memory to the disk.
inline void vider_disque(const std::filesystem::path& dossier) {
    const int fd = ::open(dossier.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd >= 0) {
        ::syncfs(fd);
        ::close(fd);
    }
}

} // namespace velk::bancs
