/*
 * Wraps the Linux calls for files, directories, accounts, standard error and thread names, turning
 * errno into std::error_code values. Opening and examining go through ouvrir_a and examiner_a,
 * which resolve a name against a directory descriptor: path-based functions pass AT_FDCWD, while
 * Descripteur and LectureDossier pass their own, so a tree can be walked without resolving full
 * paths again. Descripteur owns one descriptor; LectureDossier takes one over and owns the
 * directory stream built on it. Calls a signal interrupts are repeated where that can happen,
 * except for close.
 */
#include "socle/systeme.hpp"

#include "socle/tampon_lecture.hpp"

#include <cerrno>
#include <csignal>
#include <dirent.h>
#include <fcntl.h>
#include <pthread.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <vector>

namespace velk::plateforme {

namespace {

std::error_code code_systeme(int code) {
    return {code, std::generic_category()};
}

// Reads errno, so it has to be called straight after the failing call, before anything else can
// change it.
std::unexpected<std::error_code> echec() {
    return std::unexpected(code_systeme(errno));
}

// Pipes, sockets and devices all fall under autre. A link can only show up here when the stat call
// did not follow it.
Nature nature_de(mode_t mode) {
    if (S_ISREG(mode)) {
        return Nature::fichier;
    }
    if (S_ISDIR(mode)) {
        return Nature::dossier;
    }
    if (S_ISLNK(mode)) {
        return Nature::lien;
    }
    return Nature::autre;
}

// Shared by the stat, fstat and fstatat paths, so a file gets the same description however it was
// reached. volume and noeud together identify the file, whatever its name; liens above 1 means it
// has other names too.
Fiche fiche_de(const struct stat& s) {
    Fiche f;
    f.nature = nature_de(s.st_mode);
    f.taille = s.st_size > 0 ? static_cast<std::uint64_t>(s.st_size) : 0;
    f.modifie = static_cast<std::int64_t>(s.st_mtim.tv_sec);
    f.nanos = static_cast<std::uint32_t>(s.st_mtim.tv_nsec);
    // Drops the file type and keeps the permissions with the setuid, setgid and sticky bits:
    // 0100644 becomes 0644.
    f.droits = static_cast<std::uint32_t>(s.st_mode & 07777);
    f.volume = static_cast<std::uint64_t>(s.st_dev);
    f.noeud = static_cast<std::uint64_t>(s.st_ino);
    f.liens = static_cast<std::uint64_t>(s.st_nlink);
    return f;
}

int drapeaux(const Ouverture& o) {
    int d = O_CLOEXEC;
    switch (o.acces) {
    case Ouverture::Acces::lecture:
        d |= O_RDONLY;
        break;
    case Ouverture::Acces::ecriture:
        d |= O_WRONLY;
        break;
    case Ouverture::Acces::lecture_ecriture:
        d |= O_RDWR;
        break;
    }
    if (o.creer) {
        d |= O_CREAT;
    }
    if (o.exclusif) {
        // Together with O_CREAT, the open fails if the name already exists, even as a dangling
        // link, so just one creator can succeed.
        d |= O_EXCL;
    }
    if (o.tronquer) {
        d |= O_TRUNC;
    }
    if (o.ajout) {
        d |= O_APPEND;
    }
    if (o.sans_lien) {
        // Only the last component of the path is refused when it is a link; links in the
        // directories before it are still followed.
        d |= O_NOFOLLOW;
    }
    if (o.dossier) {
        d |= O_DIRECTORY;
    }
    if (o.sans_attente) {
        // Opening a pipe for reading does not wait for a writer, and opening a terminal does not
        // make it the controlling one. The flag stays on the descriptor, so later reads may fail
        // with EAGAIN.
        d |= O_NONBLOCK | O_NOCTTY;
    }
    return d;
}

// parent only matters for a relative chemin; an absolute one ignores it. o.droits counts only when
// the call creates the file, and the umask is taken off it.
std::expected<Descripteur, std::error_code> ouvrir_a(int parent, const char* chemin,
                                                     const Ouverture& o) {
    for (;;) {
        const int fd = ::openat(parent, chemin, drapeaux(o), static_cast<mode_t>(o.droits));
        if (fd >= 0) {
            return Descripteur::adopter(fd);
        }
        if (errno != EINTR) {
            return echec();
        }
    }
}

// With non_suivis a link is described itself; otherwise its target is, and a dangling link gives
// ENOENT.
std::expected<Fiche, std::error_code> examiner_a(int parent, const char* nom, Liens liens) {
    struct stat s {};
    if (::fstatat(parent, nom, &s, liens == Liens::non_suivis ? AT_SYMLINK_NOFOLLOW : 0) != 0) {
        return echec();
    }
    return fiche_de(s);
}

} // namespace

std::expected<Fiche, std::error_code> examiner(const std::filesystem::path& chemin, Liens liens) {
    return examiner_a(AT_FDCWD, chemin.c_str(), liens);
}

std::expected<Fiche, std::error_code> examiner_natif(int natif) {
    struct stat s {};
    if (::fstat(natif, &s) != 0) {
        return echec();
    }
    return fiche_de(s);
}

// --- Descripteur ---

std::expected<Descripteur, std::error_code> Descripteur::ouvrir(const std::filesystem::path& chemin,
                                                                const Ouverture& comment) {
    return ouvrir_a(AT_FDCWD, chemin.c_str(), comment);
}

std::expected<Descripteur, std::error_code> Descripteur::ouvrir_dans(const Descripteur& dossier,
                                                                     const std::string& nom,
                                                                     const Ouverture& comment) {
    return ouvrir_a(dossier.natif_, nom.c_str(), comment);
}

// An error from close is lost here; a caller who needs to know about it calls fermer first.
Descripteur::~Descripteur() {
    if (natif_ >= 0) {
        ::close(natif_);
    }
}

Descripteur::Descripteur(Descripteur&& autre) noexcept : natif_(autre.natif_) {
    // The source must forget the number, or its destructor would close the descriptor under the
    // new owner.
    autre.natif_ = -1;
}

Descripteur& Descripteur::operator=(Descripteur&& autre) noexcept {
    // Without this test, a self-move would close the descriptor and then forget it.
    if (this != &autre) {
        if (natif_ >= 0) {
            ::close(natif_);
        }
        natif_ = autre.natif_;
        autre.natif_ = -1;
    }
    return *this;
}

std::expected<void, std::error_code> Descripteur::fermer() {
    const int fd = natif_;
    // Cleared before the close, so that the destructor cannot close the number again after another
    // thread has been given it. Calling fermer twice is therefore harmless and the second call
    // succeeds.
    natif_ = -1;
    // Linux closes the descriptor even when close reports an error: never retried.
    if (fd >= 0 && ::close(fd) != 0 && errno != EINTR) {
        return echec();
    }
    return {};
}

// One read, which may give fewer bytes than asked without being at the end; 0 for a non-zero
// taille means the end of the file.
std::expected<std::size_t, std::error_code> Descripteur::lire(void* tampon,
                                                              std::size_t taille) const {
    for (;;) {
        const ssize_t n = ::read(natif_, tampon, taille);
        if (n >= 0) {
            return static_cast<std::size_t>(n);
        }
        if (errno != EINTR) {
            return echec();
        }
    }
}

// Reads at the given position and leaves the file's own offset alone, so it does not disturb lire
// on the same descriptor.
std::expected<std::size_t, std::error_code>
Descripteur::lire_a(std::uint64_t position, void* tampon, std::size_t taille) const {
    for (;;) {
        const ssize_t n = ::pread(natif_, tampon, taille, static_cast<off_t>(position));
        if (n >= 0) {
            return static_cast<std::size_t>(n);
        }
        if (errno != EINTR) {
            return echec();
        }
    }
}

// Writes everything or reports an error, in which case part of the data may already be in the
// file. If 10 bytes are asked and write takes 4, the loop goes on with the remaining 6.
std::expected<void, std::error_code> Descripteur::ecrire(const void* donnees,
                                                         std::size_t taille) const {
    const auto* octets = static_cast<const char*>(donnees);
    while (taille > 0) {
        const ssize_t n = ::write(natif_, octets, taille);
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            return echec();
        }
        // No progress without an error would make this loop run forever, so it is reported as an
        // input/output error.
        if (n == 0) {
            return std::unexpected(code_systeme(EIO));
        }
        octets += n;
        taille -= static_cast<std::size_t>(n);
    }
    return {};
}

std::expected<void, std::error_code>
Descripteur::ecrire_a(std::uint64_t position, const void* donnees, std::size_t taille) const {
    const auto* octets = static_cast<const char*>(donnees);
    while (taille > 0) {
        const ssize_t n = ::pwrite(natif_, octets, taille, static_cast<off_t>(position));
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            return echec();
        }
        if (n == 0) {
            return std::unexpected(code_systeme(EIO));
        }
        octets += n;
        // Unlike write, pwrite does not move an offset, so the position has to advance by hand
        // along with the pointer.
        position += static_cast<std::uint64_t>(n);
        taille -= static_cast<std::size_t>(n);
    }
    return {};
}

// The offset belongs to the open file, not to this object: a descriptor made by dupliquer moves
// with it.
std::expected<std::uint64_t, std::error_code> Descripteur::aller(std::uint64_t position) const {
    const off_t p = ::lseek(natif_, static_cast<off_t>(position), SEEK_SET);
    if (p < 0) {
        return echec();
    }
    return static_cast<std::uint64_t>(p);
}

// Returns the new position counted from the start: in a file of 100 bytes, a recul of 30 gives 70.
// Going back beyond the start is an error and leaves the offset where it was.
std::expected<std::uint64_t, std::error_code>
Descripteur::aller_depuis_fin(std::uint64_t recul) const {
    const off_t p = ::lseek(natif_, -static_cast<off_t>(recul), SEEK_END);
    if (p < 0) {
        return echec();
    }
    return static_cast<std::uint64_t>(p);
}

// A size larger than the file extends it with zero bytes. The offset does not move, even when it
// ends up past the new end.
std::expected<void, std::error_code> Descripteur::tronquer(std::uint64_t taille) const {
    for (;;) {
        if (::ftruncate(natif_, static_cast<off_t>(taille)) == 0) {
            return {};
        }
        if (errno != EINTR) {
            return echec();
        }
    }
}

std::expected<void, std::error_code> Descripteur::synchroniser() const {
    for (;;) {
        if (::fsync(natif_) == 0) {
            return {};
        }
        if (errno != EINTR) {
            return echec();
        }
    }
}

std::expected<Fiche, std::error_code> Descripteur::examiner() const {
    struct stat s {};
    if (::fstat(natif_, &s) != 0) {
        return echec();
    }
    return fiche_de(s);
}

std::expected<Fiche, std::error_code> Descripteur::examiner_dans(const std::string& nom,
                                                                 Liens liens) const {
    return examiner_a(natif_, nom.c_str(), liens);
}

// Unlike the rights given at creation, these are applied without the umask.
std::expected<void, std::error_code> Descripteur::changer_droits(unsigned droits) const {
    if (::fchmod(natif_, static_cast<mode_t>(droits)) != 0) {
        return echec();
    }
    return {};
}

// Access and modification times both receive the same moment.
std::expected<void, std::error_code> Descripteur::dater(std::int64_t secondes,
                                                        std::uint32_t nanos) const {
    const std::array<timespec, 2> temps{
        timespec{static_cast<time_t>(secondes), static_cast<long>(nanos)},
        timespec{static_cast<time_t>(secondes), static_cast<long>(nanos)}};
    if (::futimens(natif_, temps.data()) != 0) {
        return echec();
    }
    return {};
}

void Descripteur::lecture_sequentielle() const {
    // Advice only: a refusal changes nothing.
    (void)::posix_fadvise(natif_, 0, 0, POSIX_FADV_SEQUENTIAL);
}

std::expected<Descripteur, std::error_code> Descripteur::dupliquer() const {
    // A plain dup would clear close-on-exec and let the copy leak into programs started later.
    const int fd = ::fcntl(natif_, F_DUPFD_CLOEXEC, 0);
    if (fd < 0) {
        return echec();
    }
    return adopter(fd);
}

// --- LectureDossier ---

std::expected<LectureDossier, std::error_code>
LectureDossier::ouvrir(const std::filesystem::path& dossier) {
    Ouverture o;
    o.dossier = true;
    auto d = Descripteur::ouvrir(dossier, o);
    if (!d) {
        return std::unexpected(d.error());
    }
    return de(std::move(*d));
}

std::expected<LectureDossier, std::error_code>
LectureDossier::ouvrir_dans(const Descripteur& parent, const std::string& nom) {
    Ouverture o;
    o.dossier = true;
    // A link placed under this name makes the open fail, so a walk down the tree does not leave it
    // through a link. The path form above does follow links.
    o.sans_lien = true;
    auto d = Descripteur::ouvrir_dans(parent, nom, o);
    if (!d) {
        return std::unexpected(d.error());
    }
    return de(std::move(*d));
}

// Takes the descriptor by value: if fdopendir refuses it, the parameter's destructor closes it,
// after echec has read errno.
std::expected<LectureDossier, std::error_code> LectureDossier::de(Descripteur dossier) {
    DIR* flux = ::fdopendir(dossier.natif());
    if (flux == nullptr) {
        return echec();
    }
    // The listing owns the descriptor from here on.
    (void)dossier.relacher();
    LectureDossier l;
    l.flux_ = flux;
    return l;
}

LectureDossier::~LectureDossier() {
    if (flux_ != nullptr) {
        ::closedir(static_cast<DIR*>(flux_));
    }
}

LectureDossier::LectureDossier(LectureDossier&& autre) noexcept
    : flux_(autre.flux_), erreur_(autre.erreur_) {
    // Only the stream has to be taken away from the source; its destructor skips a null one, and
    // suivante on it simply gives nothing.
    autre.flux_ = nullptr;
}

LectureDossier& LectureDossier::operator=(LectureDossier&& autre) noexcept {
    if (this != &autre) {
        if (flux_ != nullptr) {
            ::closedir(static_cast<DIR*>(flux_));
        }
        flux_ = autre.flux_;
        erreur_ = autre.erreur_;
        autre.flux_ = nullptr;
    }
    return *this;
}

// Wraps the other overload. An empty result means either the end or a read failure; in the second
// case erreur_ has been set.
std::optional<EntreeDossier> LectureDossier::suivante() {
    EntreeDossier entree;
    if (!suivante(entree)) {
        return std::nullopt;
    }
    return entree;
}

// Gives -1 once the stream was moved away, which makes the calls below fail with EBADF for
// relative names. The stream keeps ownership: the number must not be closed by the caller.
int LectureDossier::natif() const {
    return flux_ != nullptr ? ::dirfd(static_cast<DIR*>(flux_)) : -1;
}

std::expected<Fiche, std::error_code> LectureDossier::examiner(const std::string& nom,
                                                               Liens liens) const {
    return examiner_a(natif(), nom.c_str(), liens);
}

std::expected<Descripteur, std::error_code> LectureDossier::ouvrir(const std::string& nom,
                                                                   const Ouverture& comment) const {
    return ouvrir_a(natif(), nom.c_str(), comment);
}

std::expected<LectureDossier, std::error_code>
LectureDossier::lister(const std::string& nom) const {
    Ouverture o;
    o.dossier = true;
    o.sans_lien = true;
    auto d = ouvrir_a(natif(), nom.c_str(), o);
    if (!d) {
        return std::unexpected(d.error());
    }
    return de(std::move(*d));
}

// --- ExamenParDossier ---

std::expected<Fiche, std::error_code>
ExamenParDossier::examiner(const std::filesystem::path& chemin) {
    const std::string& texte = chemin.native();
    const std::size_t barre = texte.rfind('/');
    // Without a slash there is no parent to cache, and with a trailing one there is no name left,
    // so the whole path is examined as it is.
    if (barre == std::string::npos || barre + 1 == texte.size()) {
        return examiner_a(AT_FDCWD, texte.c_str(), Liens::suivis);
    }
    const std::string_view parent(texte.data(), barre == 0 ? 1 : barre);
    // essaye_ records the attempt, not its success: a parent that could not be opened is not tried
    // again for each of its files.
    if (!essaye_ || parent != parent_) {
        parent_ = parent;
        essaye_ = true;
        // O_PATH needs no read permission on the directory and is enough to serve as a base for
        // fstatat.
        const int fd = ::open(parent_.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
        dossier_ = Descripteur::adopter(fd);
    }
    // The full path is the fallback, so the caller gets the error that examining the file itself
    // produces.
    if (!dossier_) {
        return examiner_a(AT_FDCWD, texte.c_str(), Liens::suivis);
    }
    // The kernel reads the name from a small hot buffer rather than from each path's own heap
    // block: with tens of thousands of paths that is most of the cost of the call.
    const std::size_t longueur = texte.size() - barre - 1;
    // The name and its terminator must both fit; a longer name is passed from the path's own
    // storage, with the same result.
    if (longueur >= nom_.size()) {
        return examiner_a(dossier_.natif(), texte.c_str() + barre + 1, Liens::suivis);
    }
    // The extra byte copies the terminator that std::string keeps after its text: "c.txt" takes 6
    // bytes.
    std::memcpy(nom_.data(), texte.data() + barre + 1, longueur + 1);
    return examiner_a(dossier_.natif(), nom_.data(), Liens::suivis);
}

// --- The rest ---

std::expected<void, std::error_code> synchroniser_dossier(const std::filesystem::path& dossier) {
    Ouverture o;
    o.dossier = true;
    auto d = Descripteur::ouvrir(dossier, o);
    if (!d) {
        return std::unexpected(d.error());
    }
    return d->synchroniser();
}

std::optional<CompteSysteme> compte_systeme() {
    const long conseil = ::sysconf(_SC_GETPW_R_SIZE_MAX);
    std::vector<char> tampon(conseil > 0 ? static_cast<std::size_t>(conseil) : 4096);
    for (;;) {
        // Made anew on each turn, because its pointers aim into tampon, which resize may move.
        passwd entree{};
        passwd* trouve = nullptr;
        const int rc = ::getpwuid_r(::getuid(), &entree, tampon.data(), tampon.size(), &trouve);
        // The buffer doubles until the entry fits: from 4096 it can reach 1048576 bytes, the last
        // size tried.
        if (rc == ERANGE && tampon.size() < (1U << 20)) {
            tampon.resize(tampon.size() * 2);
            continue;
        }
        // An account without an entry is not an error for getpwuid_r: rc is 0 and trouve stays
        // null.
        if (rc != 0 || trouve == nullptr) {
            return std::nullopt;
        }
        CompteSysteme compte;
        if (trouve->pw_name != nullptr) {
            compte.nom = trouve->pw_name;
        }
        if (trouve->pw_dir != nullptr) {
            compte.dossier = trouve->pw_dir;
        }
        return compte;
    }
}

std::uint64_t numero_processus() {
    return static_cast<std::uint64_t>(::getpid());
}

std::optional<std::string> nom_hote() {
    std::array<char, 256> tampon{};
    // The last byte is withheld from the call and stays zero, so the text is terminated even if
    // the system cut the name.
    if (::gethostname(tampon.data(), tampon.size() - 1) != 0 || tampon[0] == '\0') {
        return std::nullopt;
    }
    return std::string(tampon.data());
}

// Failures are dropped, as there is nowhere left to report them. With a closed pipe on the other
// end the write also raises SIGPIPE, which ecrire_erreur_standard_sans_signal avoids.
void ecrire_erreur_standard(std::string_view texte) {
    while (!texte.empty()) {
        const ssize_t n = ::write(2, texte.data(), texte.size());
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            return;
        }
        texte.remove_prefix(static_cast<std::size_t>(n));
    }
}

// --- Copies of one open file into another ---

namespace {

// Copies from the current offsets of both files, first inside the kernel, then by plain reads and
// writes. Null offsets make copy_file_range move those of the files, so the second way resumes
// where the first stopped.
std::expected<void, std::error_code>
copier_contenu(const Descripteur& source, const Descripteur& cible, std::uint64_t taille) {
    std::uint64_t reste = taille;
    for (;;) {
        // taille is only a hint; at least 1 MiB is asked for, so a source that grew is still
        // copied until a call returns 0. With 3 MiB announced and 2 copied, the next call asks for
        // 1 MiB, and so does the one after it, which finds the end.
        const ssize_t n = ::copy_file_range(source.natif(), nullptr, cible.natif(), nullptr,
                                            std::max<std::uint64_t>(reste, 1U << 20), 0);
        if (n > 0) {
            // Clamped because more than the announced size may be copied, and an unsigned
            // remainder would wrap around to a huge value.
            reste -= std::min<std::uint64_t>(reste, static_cast<std::uint64_t>(n));
            continue;
        }
        if (n == 0) {
            return {};
        }
        if (errno == EINTR) {
            continue;
        }
        if (errno != EXDEV && errno != ENOSYS && errno != EOPNOTSUPP && errno != EINVAL) {
            return echec();
        }
        break; // a file system the kernel cannot copy within: plain reads
    }
    socle::TamponLecture tampon(std::size_t{1} << 20);
    for (;;) {
        const auto lu = source.lire(tampon.data(), tampon.size());
        if (!lu) {
            return std::unexpected(lu.error());
        }
        if (*lu == 0) {
            return {};
        }
        if (auto ecrit = cible.ecrire(tampon.data(), *lu); !ecrit) {
            return ecrit;
        }
    }
}

} // namespace

std::expected<void, std::error_code>
copier_contenu_et_dates(const Descripteur& source, const Descripteur& cible, std::uint64_t taille) {
    // Read before the copy, since reading the source may update its access time.
    struct stat s {};
    if (::fstat(source.natif(), &s) != 0) {
        return echec();
    }
    if (auto copie = copier_contenu(source, cible, taille); !copie) {
        return copie;
    }
    // Set after the copy, because each write to the target would replace its modification time.
    const std::array<timespec, 2> temps{s.st_atim, s.st_mtim};
    if (::futimens(cible.natif(), temps.data()) != 0) {
        return echec();
    }
    return {};
}

// --- For the state layer ---

bool LectureDossier::suivante(EntreeDossier& entree) {
    auto* flux = static_cast<DIR*>(flux_);
    if (flux == nullptr) {
        return false;
    }
    for (;;) {
        // readdir returns null both at the end and on failure; only errno tells them apart, and it
        // leaves errno alone at the end.
        errno = 0;
        const dirent* e = ::readdir(flux);
        if (e == nullptr) {
            if (errno != 0) {
                erreur_ = code_systeme(errno);
            }
            return false;
        }
        const char* nom = e->d_name;
        // Skips just "." and ".."; hidden names such as ".git" or "..a" are kept.
        if (nom[0] == '.' && (nom[1] == '\0' || (nom[1] == '.' && nom[2] == '\0'))) {
            continue;
        }
        // Reuses the string's storage, so a loop passing the same entry saves an allocation for
        // many names.
        entree.nom.assign(nom);
        switch (e->d_type) {
        case DT_REG:
            entree.nature = Nature::fichier;
            break;
        case DT_DIR:
            entree.nature = Nature::dossier;
            break;
        case DT_LNK:
            entree.nature = Nature::lien;
            break;
        case DT_UNKNOWN:
            // Some file systems do not give the type while listing. The nature is left empty
            // rather than guessed, and examiner can settle it by name.
            entree.nature.reset();
            break;
        default:
            entree.nature = Nature::autre;
            break;
        }
        return true;
    }
}

std::expected<Fiche, std::error_code> examiner_texte(const std::string& chemin, Liens liens) {
    return examiner_a(AT_FDCWD, chemin.c_str(), liens);
}

// A write to a closed pipe raises SIGPIPE, which by default ends the process. It is blocked for
// this thread only, and nothing is written if that fails.
void ecrire_erreur_standard_sans_signal(std::string_view texte) {
    sigset_t tuyau;
    sigset_t ancien;
    sigemptyset(&tuyau);
    sigaddset(&tuyau, SIGPIPE);
    if (::pthread_sigmask(SIG_BLOCK, &tuyau, &ancien) != 0) {
        return;
    }
    // One already waiting was raised by someone else: it stays for them.
    sigset_t en_attente;
    sigemptyset(&en_attente);
    sigpending(&en_attente);
    const bool deja_la = sigismember(&en_attente, SIGPIPE) == 1;
    bool casse = false;
    while (!texte.empty()) {
        const ssize_t n = ::write(STDERR_FILENO, texte.data(), texte.size());
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            casse = errno == EPIPE;
            break;
        }
        texte.remove_prefix(static_cast<std::size_t>(n));
    }
    if (casse && !deja_la) {
        // The signal this write raised is taken off before the mask is put back.
        const timespec aucun{};
        // A zero timeout takes the signal if it is pending and never waits. Left pending, it would
        // be delivered as soon as the old mask returned.
        sigtimedwait(&tuyau, nullptr, &aucun);
    }
    ::pthread_sigmask(SIG_SETMASK, &ancien, nullptr);
}

// --- Threads ---

void nommer_fil_courant(const std::string& nom) {
    // The system refuses names longer than 15 bytes.
    const std::string court = nom.substr(0, 15);
    pthread_setname_np(pthread_self(), court.c_str());
}

// --- For the mirror's journals and the background threads ---

std::expected<std::size_t, std::error_code> ecrire_en_un_appel(const Descripteur& fichier,
                                                               std::string_view octets) {
    // Unlike Descripteur::ecrire, it does not go on after a short write: the caller compares the
    // count with the size. One call keeps a record in one piece when several writers append to the
    // same file.
    for (;;) {
        const ssize_t n = ::write(fichier.natif(), octets.data(), octets.size());
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            return echec();
        }
        return static_cast<std::size_t>(n);
    }
}

std::string nom_du_fil() {
    // Sixteen bytes hold the longest name Linux allows, 15 bytes and its terminator; a shorter
    // buffer would be refused with ERANGE.
    std::array<char, 16> nom{};
    if (::pthread_getname_np(::pthread_self(), nom.data(), nom.size()) != 0) {
        return {};
    }
    return std::string(nom.data());
}

} // namespace velk::plateforme
