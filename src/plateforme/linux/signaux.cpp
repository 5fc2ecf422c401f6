// The end of the user's session (and a plain kill) reaches the program as a signal. It goes
// through the shell's exit path like "quitter", so that the registry is written before the
// process ends.

#include <atomic>
#include <csignal>
#include <fcntl.h>
#include <mutex>
#include <thread>
#include <unistd.h>

#include "plateforme/processus.hpp"
#include "socle/faute.hpp"
#include "socle/nom_fil.hpp"

namespace velk::plateforme {

namespace {

std::atomic<int> g_ecriture{-1};

void sur_signal(int) {
    const int fd = g_ecriture.load();
    if (fd >= 0) {
        const char octet = 1;
        // Sound: a full pipe already holds a wake-up, and a handler can do nothing more.
        (void)!::write(fd, &octet, 1);
    }
}

} // namespace

void surveiller_signaux_de_fin(std::function<void()> quitter) {
    static std::once_flag une_fois;
    std::call_once(une_fois, [&quitter] {
        int tube[2];
        if (::pipe2(tube, O_CLOEXEC) != 0) {
            return;
        }
        const int lecture = tube[0];
        g_ecriture = tube[1];
        auto resultat = socle::lancer_fil([lecture, quitter = std::move(quitter)] {
            socle::nommer_fil("velk-signaux");
            char octet = 0;
            for (;;) {
                const auto lu = ::read(lecture, &octet, 1);
                if (lu == 1) {
                    quitter();
                } else if (lu < 0 && errno == EINTR) {
                    continue;
                } else {
                    return;
                }
            }
        });
        if (!resultat) {
            return;
        }
        struct sigaction action {};
        action.sa_handler = sur_signal;
        sigemptyset(&action.sa_mask);
        // A second signal while the exit path runs ends the process the usual way.
        action.sa_flags = SA_RESTART | SA_RESETHAND;
        for (int numero : {SIGTERM, SIGINT, SIGHUP}) {
            ::sigaction(numero, &action, nullptr);
        }
    });
}

} // namespace velk::plateforme
