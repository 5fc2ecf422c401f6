// Update packages: the signature check, and the memory a download and its check take.
//   banc_maj --verifier PAQUET SIGNATURE CLE    maps PAQUET and checks it (maj.sh times it
//                                                against `minisign -Vm` on the same files)
//   banc_maj --telecharger PAQUET SIGNATURE CLE  serves PAQUET on 127.0.0.1, downloads it to a
//                                                file beside PAQUET and checks it through the
//                                                updater, and prints the peak resident memory
//                                                over the package's size
// CLE is a minisign public key file, SIGNATURE a .minisig file.

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <fmt/format.h>
#include <httplib.h>

#include "plateforme/actualiseur.hpp"

namespace {

using namespace velk;

std::string lire(const char* chemin) {
    std::ifstream f(chemin, std::ios::binary | std::ios::ate);
    if (!f) {
        std::fprintf(stderr, "illisible : %s\n", chemin);
        std::exit(1);
    }
    std::string octets(static_cast<std::size_t>(f.tellg()), '\0');
    f.seekg(0);
    f.read(octets.data(), static_cast<std::streamsize>(octets.size()));
    return octets;
}

long pic_memoire_kio() {
    rusage u{};
    ::getrusage(RUSAGE_SELF, &u);
    return u.ru_maxrss;
}

int verifier(const char* paquet, const char* signature, const char* cle) {
    const auto c = plateforme::lire_cle_publique(lire(cle));
    if (!c) {
        std::fprintf(stderr, "%s\n", c.error().c_str());
        return 1;
    }
    // The package mapped from the page cache, as minisign reads it: what is timed is the check,
    // not a copy into this process.
    const int fd = ::open(paquet, O_RDONLY | O_CLOEXEC);
    struct stat etat {};
    if (fd < 0 || ::fstat(fd, &etat) != 0 || etat.st_size <= 0) {
        std::fprintf(stderr, "illisible : %s\n", paquet);
        return 1;
    }
    const auto taille = static_cast<std::size_t>(etat.st_size);
    void* carte = ::mmap(nullptr, taille, PROT_READ, MAP_PRIVATE | MAP_POPULATE, fd, 0);
    ::close(fd);
    if (carte == MAP_FAILED) {
        std::fprintf(stderr, "illisible : %s\n", paquet);
        return 1;
    }
    const std::string_view octets(static_cast<const char*>(carte), taille);
    const auto texte_signature = lire(signature);
    const auto debut = std::chrono::steady_clock::now();
    const auto r = plateforme::verifier_signature(octets, texte_signature, *c);
    const std::chrono::duration<double> duree = std::chrono::steady_clock::now() - debut;
    ::munmap(carte, taille);
    // The check alone, the package already in memory as the program holds it.
    std::printf("%.6f\n", duree.count());
    if (!r) {
        std::fprintf(stderr, "%s\n", r.error().c_str());
        return 1;
    }
    return 0;
}

int telecharger(const char* paquet, const char* signature, const char* cle) {
    const std::string chemin = paquet;
    std::ifstream taille(chemin, std::ios::binary | std::ios::ate);
    const auto longueur = static_cast<std::size_t>(taille.tellg());

    // The server streams the file from disk, so that its bytes are not in this process twice.
    httplib::Server serveur;
    serveur.Get("/paquet", [&](const httplib::Request&, httplib::Response& rep) {
        auto fichier = std::make_shared<std::ifstream>(chemin, std::ios::binary);
        rep.set_content_provider(
            longueur, "application/octet-stream",
            [fichier](std::size_t debut, std::size_t n, httplib::DataSink& puits) {
                std::string bloc(std::min<std::size_t>(n, 1 << 16), '\0');
                fichier->seekg(static_cast<std::streamoff>(debut));
                fichier->read(bloc.data(), static_cast<std::streamsize>(bloc.size()));
                return puits.write(bloc.data(), static_cast<std::size_t>(fichier->gcount()));
            });
    });
    const int port = serveur.bind_to_any_port("127.0.0.1");
    std::thread fil([&] { serveur.listen_after_bind(); });
    for (int i = 0; i < 500 && !serveur.is_running(); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }

    plateforme::ReglagesActualiseur r;
    // A manifest of the same plain-http origin admits the package's address.
    r.adresses = {fmt::format("http://127.0.0.1:{}/inutile", port)};
    // The package goes to a file beside this stand-in of the executable.
    r.executable = std::filesystem::path(chemin).parent_path() / "velk-bureau";
    r.cle_publique = lire(cle);
    r.version_courante = "1.0.0";
    r.client = socle::http::Client::creer({}).value();
    auto actualiseur = plateforme::creer_actualiseur(std::move(r)).value();
    const plateforme::MiseAJour maj{"2.0.0", fmt::format("http://127.0.0.1:{}/paquet", port),
                                    lire(signature)};

    const long avant = pic_memoire_kio();
    boost::asio::io_context contexte;
    auto issue =
        boost::asio::co_spawn(contexte, actualiseur->telecharger(maj, {}), boost::asio::use_future);
    contexte.run();
    const auto telecharge = issue.get();
    const long apres = pic_memoire_kio();
    serveur.stop();
    fil.join();
    if (!telecharge || (*telecharge)->taille() != longueur) {
        std::fprintf(stderr, "téléchargement refusé : %s\n",
                     telecharge ? "taille différente" : telecharge.error().c_str());
        return 1;
    }
    const double mio = static_cast<double>(longueur) / (1 << 20);
    const double pic = static_cast<double>(apres) / 1024;
    std::printf("téléchargement et vérification de %.0f Mio : pic de mémoire résidente %.0f Mio "
                "(%.0f Mio avant), rapport pic / taille %.2f (cible proche de 0 : le paquet va au "
                "disque)\n",
                mio, pic, static_cast<double>(avant) / 1024,
                (pic - static_cast<double>(avant) / 1024) / mio);
    return 0;
}

} // namespace

int main(int argc, char** argv) {
    if (argc == 5 && std::string(argv[1]) == "--verifier") {
        return verifier(argv[2], argv[3], argv[4]);
    }
    if (argc == 5 && std::string(argv[1]) == "--telecharger") {
        return telecharger(argv[2], argv[3], argv[4]);
    }
    std::fprintf(stderr, "usage : banc_maj --verifier|--telecharger PAQUET SIGNATURE CLE\n");
    return 2;
}
