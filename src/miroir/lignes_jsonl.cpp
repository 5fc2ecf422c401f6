// Appends to the mirror's JSON-lines journals.

#include "miroir/lignes_jsonl.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "etat/texte.hpp"

namespace velk::miroir {

bool ecrire_entier(int fd, std::string_view octets) {
    for (;;) {
        const ssize_t n = ::write(fd, octets.data(), octets.size());
        if (n < 0 && errno == EINTR) {
            continue;
        }
        return n >= 0 && static_cast<std::size_t>(n) == octets.size();
    }
}

bool derniere_ligne_coupee(int fd) {
    struct stat etat {};
    if (::fstat(fd, &etat) != 0 || etat.st_size <= 0) {
        return false;
    }
    char dernier = '\n';
    for (;;) {
        const ssize_t n = ::pread(fd, &dernier, 1, etat.st_size - 1);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        return n == 1 && dernier != '\n';
    }
}

void ajouter_ligne(const std::filesystem::path& chemin, std::string_view ligne) {
    // O_RDWR: the torn-line check reads the last byte through the same descriptor.
    const int fd = ::open(chemin.c_str(), O_RDWR | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) {
        return;
    }
    if (derniere_ligne_coupee(fd)) {
        std::string avec_saut;
        avec_saut.reserve(ligne.size() + 1);
        avec_saut += '\n';
        avec_saut += ligne;
        ecrire_entier(fd, avec_saut);
    } else {
        ecrire_entier(fd, ligne);
    }
    ::close(fd);
}

std::vector<std::string_view> lignes_lisibles(std::string_view octets) {
    std::vector<std::string_view> lignes;
    while (!octets.empty()) {
        const auto fin = octets.find('\n');
        std::string_view ligne = octets.substr(0, fin);
        octets.remove_prefix(fin == std::string_view::npos ? octets.size() : fin + 1);
        if (ligne.ends_with('\r')) {
            ligne.remove_suffix(1);
        }
        if (!ligne.empty() && texte::est_utf8(ligne)) {
            lignes.push_back(ligne);
        }
    }
    return lignes;
}

} // namespace velk::miroir
