/*
 * Lists, starts and restarts processes on Linux through /proc, signals and posix_spawn. Several of
 * the public functions first ask remplacements_actifs() and hand the whole call over when it
 * supplies that operation. executer_commande waits for its child and gathers both output streams
 * through two pipes under a time limit, while lancer_programme returns at once and leaves the
 * reaping to a detached thread. relancer_programme replaces the running program itself, at the
 * path chemin_executable finds. Small owning types release descriptors and spawn settings on each
 * way out, and a launch the system refuses comes back as a std::error_code.
 */
#include "plateforme/processus.hpp"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <iterator>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#include "plateforme/remplacements.hpp"

extern char** environ;

namespace velk::plateforme {

namespace {

namespace fs = std::filesystem;
using horloge = std::chrono::steady_clock;

// Takes errno values as well as the codes posix_spawn returns; the generic category lets callers
// compare them with std::errc.
std::error_code erreur(int code) {
    return {code, std::generic_category()};
}

// A file that cannot be opened gives an empty string, just like an empty one. It is read to the
// end of the stream instead of by size, because files under /proc report a size of zero.
std::string lire_fichier(const fs::path& chemin) {
    std::ifstream f(chemin, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
}

// Closes its descriptor however the function it lives in ends.
struct Descripteur {
    int fd = -1;
    Descripteur() = default;
    explicit Descripteur(int f) : fd(f) {}
    // Two copies would close the same number twice, and the second close could hit a descriptor
    // opened in between. Declaring these also removes the implicit moves, so a Tube stays where it
    // was made.
    Descripteur(const Descripteur&) = delete;
    Descripteur& operator=(const Descripteur&) = delete;
    ~Descripteur() { fermer(); }
    // May be called early and again by the destructor: fd is -1 after the first call, so the
    // second does nothing.
    void fermer() {
        if (fd >= 0) {
            ::close(fd);
            fd = -1;
        }
    }
};

struct Tube {
    Descripteur lecture;
    Descripteur ecriture;
    bool ouvrir() {
        int fds[2];
        // Both ends are close-on-exec, so a child keeps only the copies that dup2 makes for it. On
        // failure errno is still set for the caller to read.
        if (pipe2(fds, O_CLOEXEC) != 0) {
            return false;
        }
        lecture.fd = fds[0];
        ecriture.fd = fds[1];
        return true;
    }
};

struct ActionsSpawn {
    posix_spawn_file_actions_t actions;
    ActionsSpawn() { posix_spawn_file_actions_init(&actions); }
    ~ActionsSpawn() { posix_spawn_file_actions_destroy(&actions); }
};

struct AttributsSpawn {
    posix_spawnattr_t attributs;
    AttributsSpawn() { posix_spawnattr_init(&attributs); }
    ~AttributsSpawn() { posix_spawnattr_destroy(&attributs); }
};

// Reads what is there without blocking; false at the end of the stream.
bool lire_disponible(int fd, std::string& vers, std::size_t taille_max) {
    char tampon[65536];
    for (;;) {
        const ssize_t n = ::read(fd, tampon, sizeof tampon);
        if (n > 0) {
            // Beyond taille_max the bytes are still read but dropped, so that the child never
            // blocks on a full pipe. With taille_max 100, 90 bytes held and 30 just read, place is
            // 10 and the other 20 are lost.
            const std::size_t place = vers.size() < taille_max ? taille_max - vers.size() : 0;
            vers.append(tampon, std::min(place, static_cast<std::size_t>(n)));
            continue;
        }
        if (n == 0) {
            return false;
        }
        if (errno == EINTR) {
            continue;
        }
        return errno == EAGAIN || errno == EWOULDBLOCK;
    }
}

// Blocks until the child ends. A signal arriving meanwhile restarts the wait; any other failure,
// such as a child already reaped, leaves statut as the caller set it.
void attendre_fin(pid_t pid, int& statut) {
    while (waitpid(pid, &statut, 0) < 0 && errno == EINTR) {
    }
}

} // namespace

std::vector<Processus> lister_processus() {
    if (auto r = remplacements_actifs(); r && r->lister_processus) {
        return r->lister_processus();
    }
    std::vector<Processus> liste;
    std::error_code ec;
    // The error_code forms keep the iterator from throwing; an error on /proc itself ends the loop
    // with what was gathered so far.
    for (fs::directory_iterator it("/proc", ec), fin; !ec && it != fin; it.increment(ec)) {
        const auto nom = it->path().filename().string();
        // Only all-digit names are processes; /proc also holds entries such as "meminfo" and
        // "self".
        if (nom.empty() || nom.find_first_not_of("0123456789") != std::string::npos) {
            continue;
        }
        Processus p;
        p.pid = std::stoi(nom);
        p.nom = lire_fichier(it->path() / "comm");
        if (!p.nom.empty() && p.nom.back() == '\n') {
            p.nom.pop_back();
        }
        if (p.nom.empty()) {
            continue; // gone meanwhile
        }
        const auto ligne = lire_fichier(it->path() / "cmdline");
        // Arguments are separated by NUL bytes: "a\0\0b\0" gives "a", "" and "b", so empty
        // arguments keep their place. A kernel thread has an empty cmdline and ends up with no
        // arguments.
        for (std::size_t debut = 0; debut < ligne.size();) {
            auto fin_arg = ligne.find('\0', debut);
            if (fin_arg == std::string::npos) {
                fin_arg = ligne.size();
            }
            p.arguments.push_back(ligne.substr(debut, fin_arg - debut));
            debut = fin_arg + 1;
        }
        liste.push_back(std::move(p));
    }
    return liste;
}

std::vector<fs::path> fichiers_ouverts_ailleurs() {
    if (auto r = remplacements_actifs(); r && r->fichiers_ouverts_ailleurs) {
        return r->fichiers_ouverts_ailleurs();
    }
    const std::string moi = std::to_string(::getpid());
    std::vector<std::string> vus;
    std::error_code ec;
    for (fs::directory_iterator it("/proc", ec), fin; !ec && it != fin; it.increment(ec)) {
        const auto nom = it->path().filename().string();
        if (nom.empty() || nom.find_first_not_of("0123456789") != std::string::npos || nom == moi) {
            continue;
        }
        const std::string dossier_fd = it->path().string() + "/fd";
        // Kept apart from ec: a process whose descriptors may not be read, or that ends during the
        // walk, is passed over without stopping the outer loop.
        std::error_code ec_fd;
        for (fs::directory_iterator fd(dossier_fd, ec_fd), fin_fd; !ec_fd && fd != fin_fd;
             fd.increment(ec_fd)) {
            char cible[4096];
            const ssize_t n = ::readlink(fd->path().c_str(), cible, sizeof cible);
            // readlink adds no terminator and cuts silently, so a result that fills the buffer may
            // be incomplete and is dropped.
            if (n <= 0 || static_cast<std::size_t>(n) >= sizeof cible || cible[0] != '/') {
                continue; // gone meanwhile, or "pipe:[…]", "socket:[…]", "anon_inode:…"
            }
            std::string chemin(cible, static_cast<std::size_t>(n));
            if (chemin.ends_with(" (deleted)") || chemin.starts_with("/dev/") ||
                chemin.starts_with("/proc/") || chemin.starts_with("/sys/")) {
                continue;
            }
            vus.push_back(std::move(chemin));
        }
    }
    // unique only removes neighbours that are equal, so the sort has to come first.
    std::ranges::sort(vus);
    const auto doublons = std::ranges::unique(vus);
    vus.erase(doublons.begin(), doublons.end());
    return {vus.begin(), vus.end()};
}

bool processus_vivant(int pid) {
    // kill gives zero and negative numbers another meaning, namely whole groups of processes, so
    // they are refused beforehand.
    if (pid <= 0) {
        return false;
    }
    // Signal 0 delivers nothing and only checks that the target exists. EPERM means it exists but
    // belongs to someone else. A child that ended but was not yet reaped still counts as alive.
    return ::kill(pid, 0) == 0 || errno == EPERM;
}

std::optional<std::vector<std::string>> noms_de_processus() {
    if (auto r = remplacements_actifs(); r && r->noms_de_processus) {
        return r->noms_de_processus();
    }
    // Ableton Live has no Linux build: what these names are asked for never runs here. Answering
    // "cannot be listed" keeps every check that waits for Live from holding anything back, as on
    // a system without the listing tool.
    return std::nullopt;
}

std::expected<SortieCommande, std::error_code> executer_commande(const Commande& commande) {
    if (auto r = remplacements_actifs(); r && r->executer_commande) {
        return r->executer_commande(commande);
    }
    if (commande.programme.empty()) {
        return std::unexpected(erreur(ENOENT));
    }
    Tube sortie;
    Tube erreurs;
    if (!sortie.ouvrir() || !erreurs.ouvrir()) {
        return std::unexpected(erreur(errno));
    }

    ActionsSpawn actions;
    // A command that reads its input sees the end at once instead of waiting on, or eating, the
    // input of this program.
    posix_spawn_file_actions_addopen(&actions.actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    // The copy made by dup2 loses the close-on-exec flag, so the child keeps descriptors 1 and 2
    // while the original pipe ends close at exec.
    posix_spawn_file_actions_adddup2(&actions.actions, sortie.ecriture.fd, STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&actions.actions, erreurs.ecriture.fd, STDERR_FILENO);
    if (commande.dossier) {
        posix_spawn_file_actions_addchdir_np(&actions.actions, commande.dossier->c_str());
    }

    // Its own process group, so that the time limit also reaches what it started; default
    // signal handling and mask, whatever this process changed.
    AttributsSpawn attributs;
    sigset_t aucun;
    sigemptyset(&aucun);
    sigset_t tous;
    sigfillset(&tous);
    posix_spawnattr_setsigmask(&attributs.attributs, &aucun);
    posix_spawnattr_setsigdefault(&attributs.attributs, &tous);
    // Group 0 means a new group whose number is the child's own pid, which is what kill(-pid)
    // relies on below.
    posix_spawnattr_setpgroup(&attributs.attributs, 0);
    posix_spawnattr_setflags(&attributs.attributs, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK |
                                                       POSIX_SPAWN_SETSIGDEF);

    std::vector<std::string> textes;
    textes.reserve(commande.arguments.size() + 1);
    textes.push_back(commande.programme);
    textes.insert(textes.end(), commande.arguments.begin(), commande.arguments.end());
    // argv points into the strings of textes, which must neither grow nor go away before the spawn
    // call returns. They are copies because argv wants writable char pointers.
    std::vector<char*> argv;
    for (auto& t : textes) {
        argv.push_back(t.data());
    }
    argv.push_back(nullptr);

    pid_t pid = -1;
    // A name with a slash is used as a path; a bare one such as "git" is searched in PATH.
    const bool chemin = commande.programme.find('/') != std::string::npos;
    const int rc = chemin ? posix_spawn(&pid, commande.programme.c_str(), &actions.actions,
                                        &attributs.attributs, argv.data(), environ)
                          : posix_spawnp(&pid, commande.programme.c_str(), &actions.actions,
                                         &attributs.attributs, argv.data(), environ);
    // The posix_spawn calls return their error code directly instead of setting errno.
    if (rc != 0) {
        return std::unexpected(erreur(rc));
    }
    // While this process holds a write end, its reads never see the end of the stream, even after
    // the child has gone.
    sortie.ecriture.fermer();
    erreurs.ecriture.fermer();
    // lire_disponible needs this. Only the reading ends change; the child's writes still block
    // normally.
    fcntl(sortie.lecture.fd, F_SETFL, O_NONBLOCK);
    fcntl(erreurs.lecture.fd, F_SETFL, O_NONBLOCK);

    SortieCommande resultat;
    // Measured on the steady clock, so a change of the system time neither shortens nor extends
    // the limit.
    const auto limite = horloge::now() + commande.limite;
    bool sortie_ouverte = true;
    bool erreurs_ouvertes = true;
    int statut = 0;
    bool statut_connu = true;
    bool fini = false;
    while (!fini) {
        const auto reste =
            std::chrono::duration_cast<std::chrono::milliseconds>(limite - horloge::now());
        if (reste.count() <= 0) {
            resultat.delai_depasse = true;
            // The negative number reaches the whole group. The child is then reaped here, and the
            // output gathered so far stays in the result.
            kill(-pid, SIGKILL);
            attendre_fin(pid, statut);
            break;
        }
        pollfd attentes[2];
        nfds_t n = 0;
        if (sortie_ouverte) {
            attentes[n++] = {sortie.lecture.fd, POLLIN, 0};
        }
        if (erreurs_ouvertes) {
            attentes[n++] = {erreurs.lecture.fd, POLLIN, 0};
        }
        // Both streams closed: only the exit is left to wait for, checked every few milliseconds
        // so that the limit still holds.
        const int delai = n == 0 ? 10 : static_cast<int>(std::min<long long>(reste.count(), 50));
        if (n == 0) {
            poll(nullptr, 0, delai);
        } else {
            poll(attentes, n, delai);
        }
        if (sortie_ouverte) {
            sortie_ouverte =
                lire_disponible(sortie.lecture.fd, resultat.sortie, commande.taille_max);
        }
        if (erreurs_ouvertes) {
            erreurs_ouvertes =
                lire_disponible(erreurs.lecture.fd, resultat.erreurs, commande.taille_max);
        }
        const pid_t w = waitpid(pid, &statut, WNOHANG);
        if (w < 0 && errno == ECHILD) {
            // Reaped elsewhere (SIGCHLD ignored by the process): the status is lost.
            statut_connu = false;
            fini = true;
        } else if (w == pid) {
            // Whatever it wrote before ending is in the pipes; a child it left running may keep
            // them open, so read what is there and stop.
            if (sortie_ouverte) {
                lire_disponible(sortie.lecture.fd, resultat.sortie, commande.taille_max);
            }
            if (erreurs_ouvertes) {
                lire_disponible(erreurs.lecture.fd, resultat.erreurs, commande.taille_max);
            }
            fini = true;
        }
    }
    // After a timeout no exit code is reported, even if the child managed to end by itself just
    // before the kill. A child ended by SIGKILL then shows both delai_depasse and signal 9.
    if (statut_connu && WIFEXITED(statut) && !resultat.delai_depasse) {
        resultat.code = WEXITSTATUS(statut);
    } else if (statut_connu && WIFSIGNALED(statut)) {
        resultat.signal = WTERMSIG(statut);
    }
    return resultat;
}

// Returns the pid without waiting for the program or reading its output. A program that cannot be
// executed is still reported here, since posix_spawn passes that failure back.
std::expected<int, std::error_code> lancer_programme(const std::string& programme,
                                                     const std::vector<std::string>& arguments) {
    if (auto r = remplacements_actifs(); r && r->lancer_programme) {
        return r->lancer_programme(programme, arguments);
    }
    if (programme.empty()) {
        return std::unexpected(erreur(ENOENT));
    }
    ActionsSpawn actions;
    posix_spawn_file_actions_addopen(&actions.actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    // A program that outlives this one keeps none of its descriptors: the files they name would
    // count as held open by another program for as long as it runs.
    posix_spawn_file_actions_addclosefrom_np(&actions.actions, STDERR_FILENO + 1);
    AttributsSpawn attributs;
    sigset_t aucun;
    sigemptyset(&aucun);
    sigset_t tous;
    sigfillset(&tous);
    posix_spawnattr_setsigmask(&attributs.attributs, &aucun);
    posix_spawnattr_setsigdefault(&attributs.attributs, &tous);
    // A new session detaches the program from the controlling terminal and from this program's
    // process group, so a Ctrl+C there does not reach it.
    posix_spawnattr_setflags(&attributs.attributs,
                             POSIX_SPAWN_SETSID | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    std::vector<std::string> textes;
    textes.push_back(programme);
    textes.insert(textes.end(), arguments.begin(), arguments.end());
    std::vector<char*> argv;
    for (auto& t : textes) {
        argv.push_back(t.data());
    }
    argv.push_back(nullptr);
    pid_t pid = -1;
    const int rc = programme.find('/') != std::string::npos
                       ? posix_spawn(&pid, programme.c_str(), &actions.actions,
                                     &attributs.attributs, argv.data(), environ)
                       : posix_spawnp(&pid, programme.c_str(), &actions.actions,
                                      &attributs.attributs, argv.data(), environ);
    if (rc != 0) {
        return std::unexpected(erreur(rc));
    }
    // Nobody else waits for it: without this, it would stay a zombie once it ends.
    std::thread([pid] {
        int statut = 0;
        attendre_fin(pid, statut);
    }).detach();
    return pid;
}

std::optional<fs::path> chemin_executable() {
    std::error_code ec;
    auto chemin = fs::read_symlink("/proc/self/exe", ec);
    if (ec || chemin.empty()) {
        return std::nullopt;
    }
    // After an update replaced the file, the link names the old one " (deleted)"; the program's
    // path is what it was started from, and now holds the new file.
    constexpr std::string_view efface = " (deleted)";
    auto texte = chemin.string();
    // The suffix is cut only when no file really bears that name: "/opt/a/prog (deleted)" becomes
    // "/opt/a/prog" unless the longer path exists.
    if (texte.size() > efface.size() && texte.ends_with(efface) && !fs::exists(chemin, ec)) {
        texte.resize(texte.size() - efface.size());
        return fs::path(texte);
    }
    return chemin;
}

// On success this does not return: the new program takes over the same pid, so any value that
// comes back is an error. The first argument serves as argv[0], and one is supplied when the list
// is empty.
std::error_code relancer_programme(const std::vector<std::string>& arguments) {
    std::vector<std::string> textes = arguments;
    if (textes.empty()) {
        textes.emplace_back("velk-bureau");
    }
    std::vector<char*> argv;
    for (auto& t : textes) {
        argv.push_back(t.data());
    }
    argv.push_back(nullptr);
    // The executable's own path, not argv[0], which may be relative or a bare name.
    const auto exe = chemin_executable();
    execv(exe ? exe->c_str() : "/proc/self/exe", argv.data());
    return erreur(errno);
}

} // namespace velk::plateforme
