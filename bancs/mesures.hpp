#pragma once
// What the benches that compare the program with a peer tool measure alike: the process's peak
// memory, and the disk brought up to date between two runs so that neither pays for the other's
// writes.

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>

#include <fcntl.h>
#include <sodium.h>
#include <unistd.h>

namespace velk::bancs {

// Base64 in its URL alphabet without padding, as the service's session cookie and its token are
// written, for the benches that forge a signed-in session.
inline std::string base64_url(std::string_view octets) {
    std::string texte(
        sodium_base64_encoded_len(octets.size(), sodium_base64_VARIANT_URLSAFE_NO_PADDING), '\0');
    sodium_bin2base64(texte.data(), texte.size(),
                      reinterpret_cast<const unsigned char*>(octets.data()), octets.size(),
                      sodium_base64_VARIANT_URLSAFE_NO_PADDING);
    texte.resize(texte.size() - 1); // the terminating NUL
    return texte;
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
