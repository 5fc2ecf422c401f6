/*
 * An flock on a file decides which launch is first: its holder binds a socket in the same folder
 * and serves it from a thread. A launch that finds the lock held sends its arguments and folder
 * over that socket, then waits for a one-byte answer. Launches that arrive before ecouter sets a
 * callback are queued under the mutex, and ecouter drains them. liberer stops the thread before it
 * closes the descriptors, and gives up the lock last.
 */
#include "plateforme/instance_unique.hpp"

#include <array>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <exception>
#include <fcntl.h>
#include <mutex>
#include <poll.h>
#include <string_view>
#include <sys/eventfd.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include <fmt/format.h>

#include "plateforme/dossiers.hpp"
#include "socle/nom_fil.hpp"

namespace velk::plateforme {

namespace {

namespace fs = std::filesystem;

// Opens each message. It is sent low byte first, so the bytes on the wire are 31 4b 4c 56.
constexpr std::uint32_t MAGIQUE = 0x564c4b31; // "VLK1"
// Both limits hold on both sides: depasse applies them before sending, the reading functions
// before they store anything. One text may hold up to 1048576 bytes.
constexpr std::uint32_t ARGUMENTS_MAX = 4096;
constexpr std::uint32_t TEXTE_MAX = 1U << 20;
constexpr char ACCUSE = 'K';
// The running copy read the launch but could not take it: the later launch says so and ends.
constexpr char REFUS = 'R';
// Negative, so it cannot be mistaken for an errno value or for 0, which transmettre returns on
// success.
constexpr int LANCEMENT_REFUSE = -1;

// Said on standard error, where the journal's lines go too: the platform has no journal.
void dire(std::string_view texte) {
    std::string ligne = fmt::format("instance unique : {}\n", texte);
    [[maybe_unused]] const auto ecrit = ::write(STDERR_FILENO, ligne.data(), ligne.size());
}

std::string systeme(int code) {
    return std::strerror(code);
}

// The folder must be ours alone: the socket in it accepts launches, so nobody else may create or
// replace files there.
Resultat<fs::path> preparer_dossier(const fs::path& dossier) {
    // A folder that exists already is accepted here, since the checks below apply to it as much as
    // to a new one.
    if (mkdir(dossier.c_str(), 0700) != 0 && errno != EEXIST) {
        return Echec(fmt::format("dossier d'instance {} impossible à créer ({})", dossier.string(),
                                 systeme(errno)));
    }
    struct stat s {};
    // lstat and not stat: a symbolic link put in the folder's place is seen as a link and fails
    // the S_ISDIR test, instead of being followed.
    if (lstat(dossier.c_str(), &s) != 0) {
        return Echec(
            fmt::format("dossier d'instance {} illisible ({})", dossier.string(), systeme(errno)));
    }
    if (!S_ISDIR(s.st_mode) || s.st_uid != geteuid()) {
        return Echec(fmt::format("dossier d'instance {} refusé : il n'appartient pas à "
                                 "l'utilisateur",
                                 dossier.string()));
    }
    // 077 covers the rights of the group and of others: 0755 leaves 055 and is brought back to
    // 0700, while 0700 leaves 0 and needs no chmod.
    if ((s.st_mode & 077) != 0 && chmod(dossier.c_str(), 0700) != 0) {
        return Echec(fmt::format("dossier d'instance {} ouvert aux autres ({})", dossier.string(),
                                 systeme(errno)));
    }
    return dossier;
}

// An explicit folder wins, then a subfolder of the execution folder if that one exists, then /tmp.
// Two launches find each other only if they reach the same choice.
Resultat<fs::path> choisir_dossier(const ReglagesInstance& reglages) {
    if (reglages.dossier) {
        return preparer_dossier(*reglages.dossier);
    }
    // The identifier becomes a single folder name; a slash would add levels, and mkdir creates
    // only the last one.
    if (reglages.identifiant.empty() || reglages.identifiant.find('/') != std::string::npos) {
        return Echec("identifiant d'application invalide pour l'instance unique");
    }
    std::error_code ec;
    if (auto execution = dossier_connu(DossierConnu::execution);
        execution && fs::is_directory(*execution, ec)) {
        return preparer_dossier(*execution / reglages.identifiant);
    }
    // /tmp is shared by all users, so the user number keeps their folders apart: identifier "app"
    // and user 1000 give /tmp/app-1000.
    return preparer_dossier(fs::path("/tmp") /
                            fmt::format("{}-{}", reglages.identifiant, geteuid()));
}

std::optional<sockaddr_un> adresse_socket(const fs::path& chemin) {
    sockaddr_un adresse{};
    adresse.sun_family = AF_UNIX;
    const auto& texte = chemin.native();
    // The terminating zero must fit too, hence >=: sun_path has 108 bytes on Linux, so the longest
    // accepted path has 107.
    if (texte.size() >= sizeof adresse.sun_path) {
        return std::nullopt;
    }
    std::memcpy(adresse.sun_path, texte.c_str(), texte.size() + 1);
    return adresse;
}

// The delay bounds each send or recv call, not the whole exchange. For 2500 ms, tv_sec is 2 and
// tv_usec 500000.
void regler_delais(int fd, std::chrono::milliseconds delai) {
    timeval t{};
    t.tv_sec = static_cast<time_t>(delai.count() / 1000);
    t.tv_usec = static_cast<suseconds_t>((delai.count() % 1000) * 1000);
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &t, sizeof t);
    setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &t, sizeof t);
}

bool ecrire_tout(int fd, const void* donnees, std::size_t taille) {
    const char* p = static_cast<const char*>(donnees);
    while (taille > 0) {
        // A stream socket may take only part of the data, hence the loop. MSG_NOSIGNAL turns a
        // closed peer into an EPIPE error; without it, SIGPIPE would by default end the process.
        const ssize_t n = ::send(fd, p, taille, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            return false;
        }
        p += n;
        taille -= static_cast<std::size_t>(n);
    }
    return true;
}

bool lire_tout(int fd, void* donnees, std::size_t taille) {
    char* p = static_cast<char*>(donnees);
    while (taille > 0) {
        const ssize_t n = ::recv(fd, p, taille, 0);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        // 0 means that the peer closed before everything arrived. recv leaves errno alone in that
        // case, which transmettre relies on.
        if (n <= 0) {
            return false;
        }
        p += n;
        taille -= static_cast<std::size_t>(n);
    }
    return true;
}

void ajouter_u32(std::string& message, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) {
        // Low byte first whatever the machine: 0x01020304 goes out as 04 03 02 01, and lire_u32
        // puts it back together in that order.
        message.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
    }
}

void ajouter_texte(std::string& message, const std::string& texte) {
    ajouter_u32(message, static_cast<std::uint32_t>(texte.size()));
    message += texte;
}

bool lire_u32(int fd, std::uint32_t& v) {
    std::array<unsigned char, 4> o{};
    if (!lire_tout(fd, o.data(), o.size())) {
        return false;
    }
    // The bytes are widened before the shift: as an int, a last byte of 0x80 or more would not fit
    // once shifted by 24.
    v = static_cast<std::uint32_t>(o[0]) | (static_cast<std::uint32_t>(o[1]) << 8) |
        (static_cast<std::uint32_t>(o[2]) << 16) | (static_cast<std::uint32_t>(o[3]) << 24);
    return true;
}

bool lire_texte(int fd, std::string& texte) {
    std::uint32_t taille = 0;
    // The announced size is checked before the resize, so a wrong one cannot reserve more than
    // TEXTE_MAX bytes.
    if (!lire_u32(fd, taille) || taille > TEXTE_MAX) {
        return false;
    }
    texte.resize(taille);
    return taille == 0 || lire_tout(fd, texte.data(), taille);
}

// Reads what transmettre writes, in the same order: the magic number, the argument count, each
// argument as a size and its bytes, then the folder in the same form. A change to one side must be
// made in the other.
std::optional<Lancement> lire_lancement(int fd) {
    std::uint32_t magique = 0;
    std::uint32_t nombre = 0;
    if (!lire_u32(fd, magique) || magique != MAGIQUE || !lire_u32(fd, nombre) ||
        nombre > ARGUMENTS_MAX) {
        return std::nullopt;
    }
    Lancement l;
    for (std::uint32_t i = 0; i < nombre; ++i) {
        std::string a;
        if (!lire_texte(fd, a)) {
            return std::nullopt;
        }
        l.arguments.push_back(std::move(a));
    }
    std::string dossier;
    if (!lire_texte(fd, dossier)) {
        return std::nullopt;
    }
    l.dossier = dossier;
    return l;
}

// Hands the launch to the copy listening at `chemin`; the errno of the failure otherwise.
int transmettre(const sockaddr_un& adresse, const Lancement& lancement,
                std::chrono::milliseconds delai) {
    const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        return errno;
    }
    int resultat = 0;
    if (connect(fd, reinterpret_cast<const sockaddr*>(&adresse), sizeof adresse) != 0) {
        // Typically ENOENT or ECONNREFUSED while the other copy is not listening yet; prendre
        // takes it as a reason to try again.
        resultat = errno;
    } else {
        regler_delais(fd, delai);
        std::string message;
        ajouter_u32(message, MAGIQUE);
        ajouter_u32(message, static_cast<std::uint32_t>(lancement.arguments.size()));
        for (const auto& a : lancement.arguments) {
            ajouter_texte(message, a);
        }
        ajouter_texte(message, lancement.dossier.native());
        char accuse = 0;
        // A peer that closes without answering sets no errno. Starting from 0 makes that case
        // EPROTO instead of the leftover of an earlier call.
        errno = 0;
        if (!ecrire_tout(fd, message.data(), message.size()) || !lire_tout(fd, &accuse, 1)) {
            resultat = errno != 0 ? errno : EPROTO;
        } else if (accuse == REFUS) {
            resultat = LANCEMENT_REFUSE;
        } else if (accuse != ACCUSE) {
            resultat = EPROTO;
        }
    }
    ::close(fd);
    return resultat;
}

// Checked before transmettre, whose 32-bit counts and sizes therefore cannot be cut short. The
// limits themselves pass: 4096 arguments are accepted, 4097 are not.
bool depasse(const Lancement& l) {
    if (l.arguments.size() > ARGUMENTS_MAX || l.dossier.native().size() > TEXTE_MAX) {
        return true;
    }
    for (const auto& a : l.arguments) {
        if (a.size() > TEXTE_MAX) {
            return true;
        }
    }
    return false;
}

} // namespace

// Shared by the owner and the listening thread. The mutex guards rappel and en_attente; the
// descriptors are set before the thread starts and closed after it has ended.
struct InstanceUnique::Interne {
    fs::path dossier;
    fs::path socket;
    int verrou = -1;
    int ecoute = -1;
    int arret = -1;
    std::thread fil;
    std::mutex m;
    std::function<void(Lancement)> rappel;
    std::vector<Lancement> en_attente;
    bool libere = false;

    // True once the launch is taken (handed over, or kept until someone listens). A launch the
    // listener could not take is refused to its sender, which then says so: never lost silently.
    bool livrer(Lancement l) {
        std::function<void(Lancement)> r;
        try {
            std::lock_guard v(m);
            if (!rappel) {
                en_attente.push_back(std::move(l));
                return true;
            }
            // The callback is copied so that it runs without the mutex: it may take its time, or
            // call ecouter itself, without blocking on a lock this thread holds.
            r = rappel;
        } catch (const std::exception& e) {
            dire(fmt::format("lancement non gardé ({})", e.what()));
            return false;
        }
        try {
            r(std::move(l));
            return true;
        } catch (const std::exception& e) {
            dire(fmt::format("lancement non pris ({})", e.what()));
        } catch (...) {
            dire("lancement non pris");
        }
        return false;
    }

    void servir(int client) {
        // Only this user's own processes may hand launches over.
        ucred pair{};
        socklen_t taille = sizeof pair;
        if (getsockopt(client, SOL_SOCKET, SO_PEERCRED, &pair, &taille) != 0 ||
            pair.uid != geteuid()) {
            return;
        }
        // A client that connects and says nothing must not stop the listener for long.
        regler_delais(client, std::chrono::milliseconds(2000));
        auto lancement = lire_lancement(client);
        // Nothing is answered to an unreadable message: the close in boucle makes the sender's
        // read fail, and prendre tries again until its time is up.
        if (!lancement) {
            return;
        }
        // The answer waits for the callback, which runs on this thread. The sender waits 5000 ms
        // for it at most, and other clients are not served meanwhile.
        const bool pris = livrer(std::move(*lancement));
        ecrire_tout(client, pris ? &ACCUSE : &REFUS, 1);
    }

    // Serves one client at a time until arret is signalled or polling fails. The wait has no time
    // limit, so only an event on one of the two descriptors, a signal or an error ends it.
    void boucle() {
        for (;;) {
            pollfd attentes[2] = {{ecoute, POLLIN, 0}, {arret, POLLIN, 0}};
            if (poll(attentes, 2, -1) < 0) {
                if (errno == EINTR) {
                    continue;
                }
                return;
            }
            // Looked at before the listening socket, so that waiting connections do not put off
            // the end of the thread.
            if (attentes[1].revents != 0) {
                return;
            }
            if ((attentes[0].revents & POLLIN) != 0) {
                const int client = accept4(ecoute, nullptr, nullptr, SOCK_CLOEXEC);
                if (client >= 0) {
                    servir(client);
                    ::close(client);
                }
            } else if (attentes[0].revents != 0) {
                return;
            }
        }
    }

    // Covers the early returns of prendre, where no InstanceUnique exists yet to call liberer.
    // After liberer the field is -1, so the lock is not closed twice.
    ~Interne() {
        if (verrou >= 0) {
            ::close(verrou);
        }
    }
};

InstanceUnique::InstanceUnique(std::unique_ptr<Interne> interne) : interne_(std::move(interne)) {}

// The thread must be joined before interne_ goes: it uses that object through a plain pointer, and
// destroying a joinable std::thread ends the program.
InstanceUnique::~InstanceUnique() {
    liberer();
}

// Gives either the InstanceUnique of the first copy or Transmise, once a running copy has
// acknowledged the launch. Any other end is a failure with its message.
Resultat<InstanceUnique::Issue> InstanceUnique::prendre(const ReglagesInstance& reglages,
                                                        const Lancement& lancement) {
    auto dossier = choisir_dossier(reglages);
    if (!dossier) {
        return Echec(dossier.error());
    }
    auto interne = std::make_unique<Interne>();
    interne->dossier = *dossier;
    interne->socket = *dossier / "instance.sock";
    const auto adresse = adresse_socket(interne->socket);
    if (!adresse) {
        return Echec(
            fmt::format("chemin du socket d'instance trop long : {}", interne->socket.string()));
    }
    // CLOEXEC: a restart by exec must not carry the lock into the new program, or it would take
    // itself for a second launch.
    const auto chemin_verrou = *dossier / "instance.verrou";
    // Only the lock on this file counts, not its content. liberer leaves the file in place: if it
    // were removed, two copies could each lock a different file of the same name.
    interne->verrou = open(chemin_verrou.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (interne->verrou < 0) {
        return Echec(fmt::format("verrou d'instance {} impossible à ouvrir ({})",
                                 chemin_verrou.string(), systeme(errno)));
    }

    const auto limite = std::chrono::steady_clock::now() + reglages.attente;
    for (;;) {
        // LOCK_NB makes a held lock return EWOULDBLOCK at once, so the launch can be sent instead
        // of waiting. The kernel drops the lock when its holder ends, even by a crash, so no stale
        // lock needs clearing.
        if (flock(interne->verrou, LOCK_EX | LOCK_NB) == 0) {
            break;
        }
        if (errno != EWOULDBLOCK) {
            return Echec(fmt::format("verrou d'instance refusé ({})", systeme(errno)));
        }
        // Tested only once another copy holds the lock: the first copy sends nothing, so its
        // launch may be of any size.
        if (depasse(lancement)) {
            return Echec("lancement trop long pour être transmis à la copie déjà lancée");
        }
        const int e = transmettre(*adresse, lancement, std::chrono::milliseconds(5000));
        if (e == 0) {
            return Issue{Transmise{}};
        }
        if (e == LANCEMENT_REFUSE) {
            return Echec("la copie de VELK déjà lancée n'a pas pu prendre ce lancement");
        }
        // The running copy holds the lock but may not listen yet (it is starting), or it is
        // ending and the lock is about to be free: try both again for a while.
        if (std::chrono::steady_clock::now() >= limite) {
            return Echec(
                fmt::format("la copie de VELK déjà lancée ne répond pas ({})", systeme(e)));
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }

    // This is the first copy: a socket still there was left by a copy that is gone.
    if (unlink(interne->socket.c_str()) != 0 && errno != ENOENT) {
        return Echec(fmt::format("socket d'instance {} impossible à remplacer ({})",
                                 interne->socket.string(), systeme(errno)));
    }
    interne->ecoute = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // bind refuses a path that already exists, which is why the old socket is removed first. It
    // comes after the lock, so a running copy's socket is never the one removed.
    if (interne->ecoute < 0 ||
        bind(interne->ecoute, reinterpret_cast<const sockaddr*>(&*adresse), sizeof *adresse) != 0 ||
        listen(interne->ecoute, 16) != 0) {
        // Kept before close, which may change errno. The listening socket is closed by hand
        // because the destructor of Interne closes only the lock.
        const int e = errno;
        if (interne->ecoute >= 0) {
            ::close(interne->ecoute);
        }
        return Echec(fmt::format("socket d'instance {} impossible à ouvrir ({})",
                                 interne->socket.string(), systeme(e)));
    }
    // Gives poll a second descriptor to wait on, so that liberer can wake the thread without a
    // connection.
    interne->arret = eventfd(0, EFD_CLOEXEC);
    if (interne->arret < 0) {
        const int e = errno;
        ::close(interne->ecoute);
        unlink(interne->socket.c_str());
        return Echec(fmt::format("instance unique : {}", systeme(e)));
    }
    // Moving the unique_ptr below does not move the object it owns, so the thread's pointer stays
    // valid until liberer has joined it.
    auto* brut = interne.get();
    interne->fil = std::thread([brut] {
        socle::nommer_fil("velk-instance");
        brut->boucle();
    });
    return Issue{std::unique_ptr<InstanceUnique>(new InstanceUnique(std::move(interne)))};
}

void InstanceUnique::ecouter(std::function<void(Lancement)> rappel) {
    std::vector<Lancement> en_attente;
    {
        // Setting the callback and emptying the queue under one lock means that each launch goes
        // either to the queue or to the callback. The callback then runs here for the queued ones,
        // possibly at the same time as on the listening thread for a new one, so it must bear
        // both.
        std::lock_guard v(interne_->m);
        interne_->rappel = rappel;
        en_attente.swap(interne_->en_attente);
    }
    // These were acknowledged already: a failure can only be said.
    for (auto& l : en_attente) {
        try {
            rappel(std::move(l));
        } catch (const std::exception& e) {
            dire(fmt::format("lancement reçu au démarrage perdu ({})", e.what()));
        } catch (...) {
            dire("lancement reçu au démarrage perdu");
        }
    }
}

// May be called again, as the destructor does: the second call returns at once. It must not be
// called from the callback on the listening thread, which would then join itself.
void InstanceUnique::liberer() {
    auto& i = *interne_;
    if (i.libere) {
        return;
    }
    i.libere = true;
    const std::uint64_t un = 1;
    [[maybe_unused]] const auto ecrit = write(i.arret, &un, sizeof un);
    // The descriptors may be closed only after this, as the thread still polls them. The join also
    // waits for the client being served and its callback.
    if (i.fil.joinable()) {
        i.fil.join();
    }
    ::close(i.ecoute);
    ::close(i.arret);
    // The socket goes before the lock, so that the next copy to take the lock binds anew.
    unlink(i.socket.c_str());
    ::close(i.verrou);
    i.verrou = -1;
}

const fs::path& InstanceUnique::dossier() const {
    return interne_->dossier;
}

} // namespace velk::plateforme
