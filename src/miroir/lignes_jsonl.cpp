// Appends to the mirror's JSON-lines journals.

#include "miroir/lignes_jsonl.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "etat/disque.hpp"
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

std::expected<void, std::error_code> ajouter_ligne(const std::filesystem::path& chemin,
                                                   std::string_view ligne) {
    const auto fd = disque::ouvrir_ajout(chemin);
    if (!fd) {
        return std::unexpected(fd.error());
    }
    bool ecrit = false;
    const bool coupee = derniere_ligne_coupee(*fd);
    errno = 0;
    if (coupee) {
        std::string avec_saut;
        avec_saut.reserve(ligne.size() + 1);
        avec_saut += '\n';
        avec_saut += ligne;
        ecrit = ecrire_entier(*fd, avec_saut);
    } else {
        ecrit = ecrire_entier(*fd, ligne);
    }
    // A short write sets no error of its own: it is a full disk.
    const std::error_code erreur =
        ecrit ? std::error_code() : std::error_code(errno ? errno : ENOSPC, std::system_category());
    ::close(*fd);
    if (erreur) {
        return std::unexpected(erreur);
    }
    return {};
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
