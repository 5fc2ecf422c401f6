/*
 * Carries out file operations through Linux system calls, returning errno values as
 * std::error_code where the caller gets a reason. The rename tries one atomic call and falls back
 * to a link or a check-then-rename when the file system does not support it. Several queries first
 * ask remplacements_actifs() for a substitute function and turn to the system when none is set.
 */
#include "socle/fichiers_plateforme.hpp"

#include <cerrno>
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include "plateforme/entree_disque.hpp"
#include "plateforme/linux/fichiers_interne.hpp"
#include "plateforme/remplacements.hpp"

namespace velk::plateforme {

namespace {
std::error_code erreur(int code) {
    return {code, std::generic_category()};
}
} // namespace

namespace interne {

std::expected<void, std::error_code> renommer_sans_renameat2(const std::filesystem::path& source,
                                                             const std::filesystem::path& cible) {
    struct stat s {};
    if (lstat(source.c_str(), &s) != 0) {
        return std::unexpected(erreur(errno));
    }
    if (!S_ISDIR(s.st_mode)) {
        // link() refuses an existing target atomically; the unlink then only drops the old name.
        if (link(source.c_str(), cible.c_str()) != 0) {
            return std::unexpected(erreur(errno));
        }
        // If the old name cannot be dropped, the new one is taken back so the file is not left
        // under two names. errno is kept first because the second unlink may overwrite it.
        if (unlink(source.c_str()) != 0) {
            const int e = errno;
            unlink(cible.c_str());
            return std::unexpected(erreur(e));
        }
        return {};
    }
    // Folders cannot be linked: check, then rename. Another process could create the target in
    // between; rename(2) would then only replace an empty folder, never one with content.
    struct stat t {};
    if (lstat(cible.c_str(), &t) == 0) {
        return std::unexpected(erreur(EEXIST));
    }
    // ENOENT alone proves the target name free; another failure, such as EACCES on a parent
    // folder, says nothing about it and is returned.
    if (errno != ENOENT) {
        return std::unexpected(erreur(errno));
    }
    if (rename(source.c_str(), cible.c_str()) != 0) {
        // rename may report a filled target folder as ENOTEMPTY; EEXIST gives callers the same
        // code as the check above and the link path.
        return std::unexpected(erreur(errno == ENOTEMPTY ? EEXIST : errno));
    }
    return {};
}

} // namespace interne

std::expected<void, std::error_code> renommer_sans_remplacer(const std::filesystem::path& source,
                                                             const std::filesystem::path& cible) {
    if (renameat2(AT_FDCWD, source.c_str(), AT_FDCWD, cible.c_str(), RENAME_NOREPLACE) == 0) {
        return {};
    }
    const int e = errno;
    if (e == EINVAL || e == ENOSYS || e == ENOTSUP) {
        // File systems without RENAME_NOREPLACE (some network and FUSE ones).
        return interne::renommer_sans_renameat2(source, cible);
    }
    return std::unexpected(erreur(e));
}

bool ouvert_en_ecriture(const std::filesystem::path& chemin) {
    if (auto r = remplacements_actifs(); r && r->ouvert_en_ecriture) {
        return r->ouvert_en_ecriture(chemin);
    }
    // O_NONBLOCK keeps the open from waiting on a FIFO without a writer, and O_NOCTTY keeps a
    // terminal from becoming the controlling one; fstat then leaves both out. A file that cannot
    // be opened gives false.
    const int fd = open(chemin.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
    if (fd < 0) {
        return false;
    }
    struct stat s {};
    bool occupe = false;
    if (fstat(fd, &s) == 0 && S_ISREG(s.st_mode)) {
        // A read lease is refused with EAGAIN while any other descriptor has the file open for
        // writing. It needs the file's owner (or CAP_LEASE); any other refusal tells nothing.
        if (fcntl(fd, F_SETLEASE, F_RDLCK) == 0) {
            // The lease was a probe and is given back at once, since a writer's open would have to
            // wait while it is held.
            fcntl(fd, F_SETLEASE, F_UNLCK);
        } else {
            occupe = errno == EAGAIN;
        }
    }
    close(fd);
    return occupe;
}

bool seulement_en_ligne(const std::filesystem::path& chemin) {
    if (auto r = remplacements_actifs(); r && r->seulement_en_ligne) {
        return r->seulement_en_ligne(chemin);
    }
    return false;
}

bool rendre_au_nuage(const std::filesystem::path& chemin) {
    if (auto r = remplacements_actifs(); r && r->rendre_au_nuage) {
        return r->rendre_au_nuage(chemin);
    }
    return false;
}

bool nuage_rendable() {
    const auto r = remplacements_actifs();
    return r && r->rendre_au_nuage;
}

std::expected<EntreeDisque, std::error_code> examiner_entree(const std::filesystem::path& chemin) {
    // The substitute can refuse an entry but not supply one: without a refusal the real file is
    // still examined.
    if (auto r = remplacements_actifs(); r && r->refus_examen) {
        if (auto refus = r->refus_examen(chemin)) {
            return std::unexpected(*refus);
        }
    }
    struct stat s {};
    if (lstat(chemin.c_str(), &s) != 0) {
        return std::unexpected(erreur(errno));
    }
    EntreeDisque e;
    if (S_ISLNK(s.st_mode)) {
        e.genre = EntreeDisque::Genre::lien;
    } else if (S_ISDIR(s.st_mode)) {
        e.genre = EntreeDisque::Genre::dossier;
    } else if (S_ISREG(s.st_mode)) {
        e.genre = EntreeDisque::Genre::fichier;
    }
    e.taille = s.st_size > 0 ? static_cast<std::uint64_t>(s.st_size) : 0;
    // A time before 1970 is stored as 0, and its nanoseconds are dropped with it: tv_sec -5 with
    // tv_nsec 300 gives 0 and 0.
    e.modifie = s.st_mtim.tv_sec > 0 ? static_cast<std::uint64_t>(s.st_mtim.tv_sec) : 0;
    e.nanos = s.st_mtim.tv_sec > 0 ? static_cast<std::uint32_t>(s.st_mtim.tv_nsec) : 0;
    return e;
}

std::uint64_t espace_libre(const std::filesystem::path& chemin) {
    if (auto r = remplacements_actifs(); r && r->espace_libre) {
        return r->espace_libre(chemin);
    }
    struct statvfs s {};
    if (statvfs(chemin.c_str(), &s) != 0) {
        return 0;
    }
    // f_bavail counts blocks open to unprivileged users in units of f_frsize: 1000 blocks of 4096
    // give 4096000 bytes. The casts come before the product so that it is computed in 64 bits.
    return static_cast<std::uint64_t>(s.f_bavail) * static_cast<std::uint64_t>(s.f_frsize);
}

std::expected<bool, std::error_code> meme_volume(const std::filesystem::path& a,
                                                 const std::filesystem::path& b) {
    struct stat sa {};
    struct stat sb {};
    // The test stops at the first failure, so errno belongs to that path. lstat places a link on
    // the volume that holds the link, not on its target's.
    if (lstat(a.c_str(), &sa) != 0 || lstat(b.c_str(), &sb) != 0) {
        return std::unexpected(erreur(errno));
    }
    return sa.st_dev == sb.st_dev;
}

} // namespace velk::plateforme
