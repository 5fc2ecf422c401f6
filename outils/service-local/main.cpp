// service-local: a stand-in of the VELK service on 127.0.0.1, for end-to-end tests and the demo.

#include <pthread.h>
#include <signal.h>

#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <string>
#include <thread>

#include <fmt/format.h>
#include <httplib.h>

#include "certificats.hpp"
#include "demo.hpp"
#include "depot.hpp"
#include "serveur.hpp"
#include "service.hpp"
#include "temps_reel.hpp"

namespace {

namespace fs = std::filesystem;
using velk::service_local::Reglages;

// Printed on stdout by --aide and on stderr after an option error. An option added to the loop in
// main needs its line here too.
constexpr const char* AIDE = R"(service-local : le service VELK en local, sur 127.0.0.1, en HTTPS.

Options :
  --port N             port d'écoute (0 : un port libre, annoncé par la ligne « port N »)
  --port-temps-reel N  port du service temps réel (0 : un port libre, annoncé par la ligne
                       « port-temps-reel N »)
  --donnees DOSSIER    dossier des données (par défaut $XDG_DATA_HOME/velk-service-local)
  --reference REF      référence du projet de la base (par défaut velklocal)
  --controle           ouvre la route de contrôle des essais (/_controle/…)
  --demo               crée le compte de démonstration et quelques projets
  --mot-de-passe-demo  mot de passe du compte de démonstration (par défaut demo-velk,
                       ou la variable VELK_DEMO_MOT_DE_PASSE)
)";

// Tries XDG_DATA_HOME, then HOME, then the working directory. A variable that is set but empty
// counts as unset, otherwise the path would become relative.
fs::path dossier_par_defaut() {
    if (const char* x = std::getenv("XDG_DATA_HOME"); x && *x)
        return fs::path(x) / "velk-service-local";
    if (const char* h = std::getenv("HOME"); h && *h)
        return fs::path(h) / ".local/share/velk-service-local";
    return fs::current_path() / "velk-service-local";
}

// The reference becomes a host name, as in velklocal.localhost for the certificate, which is why
// dots, dashes, capitals and spaces are refused. The limit of 40 stays under the 63 characters a
// DNS label may have.
bool reference_valide(const std::string& r) {
    return !r.empty() && r.size() <= 40 &&
           r.find_first_not_of("abcdefghijklmnopqrstuvwxyz0123456789") == std::string::npos;
}

// Exit code 2 is for a bad command line; failures while starting the service return 1.
int echec_options(const std::string& texte) {
    fmt::print(stderr, "service-local : {}\n\n{}", texte, AIDE);
    return 2;
}

} // namespace

int main(int argc, char** argv) {
    Reglages r;
    r.donnees = dossier_par_defaut();
    // Read before the options, so --mot-de-passe-demo overrides the variable.
    if (const char* m = std::getenv("VELK_DEMO_MOT_DE_PASSE"); m && *m)
        r.mot_de_passe_demo = m;
    int port_temps_reel = 0;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        // Takes the next argument as a value and moves i past it, so the loop does not read it as
        // an option: for "--port 8443", i goes from 1 to 2 and the next turn starts at 3. Returns
        // null when the option is the last argument.
        const auto suivant = [&]() -> const char* { return i + 1 < argc ? argv[++i] : nullptr; };
        if (a == "--aide" || a == "--help") {
            fmt::print("{}", AIDE);
            return 0;
        } else if (a == "--port") {
            const char* v = suivant();
            try {
                std::size_t lu = 0;
                // stoi stops at the first character that is not a digit, and lu tells how many it
                // used: "80x" gives lu 2 against a size of 3 and is refused. Text without a
                // number, or one too large for int, throws and ends in the catch with the same
                // message.
                r.port = v ? std::stoi(v, &lu) : -1;
                if (!v || lu != std::string(v).size() || r.port < 0 || r.port > 65535)
                    return echec_options("--port attend un nombre de 0 à 65535.");
            } catch (const std::exception&) {
                return echec_options("--port attend un nombre de 0 à 65535.");
            }
        } else if (a == "--port-temps-reel") {
            const char* v = suivant();
            try {
                std::size_t lu = 0;
                port_temps_reel = v ? std::stoi(v, &lu) : -1;
                if (!v || lu != std::string(v).size() || port_temps_reel < 0 ||
                    port_temps_reel > 65535)
                    return echec_options("--port-temps-reel attend un nombre de 0 à 65535.");
            } catch (const std::exception&) {
                return echec_options("--port-temps-reel attend un nombre de 0 à 65535.");
            }
        } else if (a == "--donnees") {
            const char* v = suivant();
            if (!v || !*v)
                return echec_options("--donnees attend un dossier.");
            // Made absolute, so later use of the folder does not depend on the working directory.
            r.donnees = fs::absolute(v);
        } else if (a == "--reference") {
            const char* v = suivant();
            if (!v || !reference_valide(v))
                return echec_options("--reference attend des minuscules et des chiffres.");
            r.reference = v;
        } else if (a == "--mot-de-passe-demo") {
            const char* v = suivant();
            if (!v || std::string(v).size() < 6)
                return echec_options("--mot-de-passe-demo attend au moins 6 caractères.");
            r.mot_de_passe_demo = v;
        } else if (a == "--controle") {
            r.controle = true;
        } else if (a == "--demo") {
            r.demo = true;
        } else {
            return echec_options("option inconnue : " + a);
        }
    }

    // The signals are taken by one thread of ours; every other thread, the server's included,
    // inherits the mask set here. A client that goes away must not kill the process either.
    sigset_t signaux;
    sigemptyset(&signaux);
    sigaddset(&signaux, SIGINT);
    sigaddset(&signaux, SIGTERM);
    // Has to run before anything below can start a thread. sigwait also needs these signals
    // blocked; otherwise their default action would end the process.
    pthread_sigmask(SIG_BLOCK, &signaux, nullptr);
    signal(SIGPIPE, SIG_IGN);

    try {
        // Declared before the server, TempsReel and the watcher, which are all given access to it,
        // so it is destroyed after them.
        velk::service_local::Service service(r);
        const auto certificats = velk::service_local::preparer_certificats(
            r.donnees, {"localhost", "*.localhost", r.reference + ".localhost"});
        if (r.demo)
            velk::service_local::preparer_demo(service);
        // Runs before a port is open, so no request can be using an upload while it is purged.
        velk::service_local::purger_envois(service);

        httplib::SSLServer serveur(certificats.chaine.c_str(), certificats.cle.c_str());
        if (!serveur.is_valid()) {
            fmt::print(stderr, "service-local : certificat du serveur illisible ({})\n",
                       certificats.chaine.string());
            return 1;
        }
        // A worker stays with its connection for as long as that lasts, keep-alive included, so 32
        // is the number of clients served at once; others wait in the queue. The server takes
        // ownership of the pool.
        serveur.new_task_queue = [] { return new httplib::ThreadPool(32); };
        serveur.set_read_timeout(30);
        serveur.set_write_timeout(30);
        // A reply's head and body go out as separate writes: held back until the client's
        // delayed acknowledgement, each short request would wait about 40 ms.
        serveur.set_tcp_nodelay(true);
        velk::service_local::installer_routes(serveur, service);

        // Both ways of binding end in one test: bind_to_any_port returns the port it picked or a
        // negative number, and a failed bind_to_port is turned into -1.
        int port = r.port;
        if (port == 0) {
            port = serveur.bind_to_any_port("127.0.0.1");
        } else if (!serveur.bind_to_port("127.0.0.1", port)) {
            port = -1;
        }
        if (port <= 0) {
            fmt::print(stderr, "service-local : le port {} n'a pas pu être ouvert\n", r.port);
            return 1;
        }
        // With --port 0 the real number is known only after the bind, so the service gets it here,
        // before any request is served.
        service.fixer_port(port);
        velk::service_local::TempsReel temps_reel(service, certificats.chaine, certificats.cle);
        const int port_tr = temps_reel.demarrer(port_temps_reel);
        if (port_tr <= 0) {
            fmt::print(stderr, "service-local : le port temps réel {} n'a pas pu être ouvert\n",
                       port_temps_reel);
            return 1;
        }

        fmt::print("ac {}\n", certificats.autorite.string());
        fmt::print("site {}\n", service.origine_site());
        fmt::print("base {}\n", service.origine_base());
        fmt::print("VELK_CA={} VELK_ADRESSE_SITE={} VELK_DOMAINE_BASE=localhost:{} "
                   "VELK_DOMAINE_TEMPS_REEL=localhost:{}\n",
                   certificats.autorite.string(), service.origine_site(), port, port_tr);
        if (r.demo)
            fmt::print("demo {} {}\n", velk::service_local::EMAIL_DEMO, r.mot_de_passe_demo);
        fmt::print("port-temps-reel {}\n", port_tr);
        fmt::print("port {}\n", port);
        // Output to a pipe is buffered, so without the flush a program waiting for the port line
        // would not see it while the server runs. Clients can connect from then on: the socket
        // already listens, and connections queue until the loop below accepts them.
        std::fflush(stdout);

        // Sleeps until SIGINT or SIGTERM arrives, then stops the server, which makes
        // listen_after_bind return in the main thread.
        std::thread veilleur([&] {
            int recu = 0;
            sigwait(&signaux, &recu);
            service.pannes().arreter();
            serveur.stop();
        });
        serveur.listen_after_bind();
        // listen_after_bind also returns when the socket fails; wake the watcher then.
        pthread_kill(veilleur.native_handle(), SIGTERM);
        // The signal sent above stays pending for the watcher's sigwait because it is blocked in
        // that thread. The join must come before the end of the block: the watcher uses locals by
        // reference, and destroying a thread that is still joinable ends the program.
        veilleur.join();
    } catch (const std::exception& e) {
        fmt::print(stderr, "service-local : {}\n", e.what());
        return 1;
    }
    return 0;
}
