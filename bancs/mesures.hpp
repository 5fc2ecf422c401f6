#pragma once
// What the benches that compare the program with a peer tool measure alike: the process's peak
// memory, and the disk brought up to date between two runs so that neither pays for the other's
// writes.

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include <fcntl.h>
#include <sodium.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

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

// The median of the runs' figures (the mean of the two middle ones for an even count).
inline double mediane(std::vector<double> valeurs) {
    if (valeurs.empty()) {
        return 0;
    }
    std::sort(valeurs.begin(), valeurs.end());
    const auto n = valeurs.size();
    return n % 2 == 1 ? valeurs[n / 2] : (valeurs[n / 2 - 1] + valeurs[n / 2]) / 2;
}

// The wall time in seconds of one run of a peer tool, started without a shell, its standard
// output thrown away; throws when it cannot start or fails.
inline double duree_commande(const std::vector<std::string>& arguments) {
    std::vector<char*> argv;
    for (const auto& a : arguments) {
        argv.push_back(const_cast<char*>(a.c_str()));
    }
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    const auto debut = std::chrono::steady_clock::now();
    pid_t enfant = 0;
    const int code = posix_spawnp(&enfant, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (code != 0) {
        throw std::runtime_error(arguments[0] + " n'a pas démarré");
    }
    int statut = 0;
    while (::waitpid(enfant, &statut, 0) < 0 && errno == EINTR) {
    }
    const double duree =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - debut).count();
    if (!WIFEXITED(statut) || WEXITSTATUS(statut) != 0) {
        throw std::runtime_error(arguments[0] + " a échoué");
    }
    return duree;
}

} // namespace velk::bancs
