// Update packages: the signature check, and the memory a download and its check take.
//   banc_maj --verifier PAQUET SIGNATURE CLE    checks the file PAQUET as the updater checks a
//                                                download (maj.sh times it against
//                                                `minisign -Vm` on the same files)
//   banc_maj --telecharger PAQUET SIGNATURE CLE  serves PAQUET on 127.0.0.1, downloads it to a
//                                                file beside PAQUET and checks it through the
//                                                updater, and prints the peak resident memory
//                                                over the package's size
// CLE is a minisign public key file, SIGNATURE a .minisig file.

#include <sys/resource.h>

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
    const auto debut = std::chrono::steady_clock::now();
    // What the updater does once the package is on disk: the signature read and matched to the
    // key, the file checked as it is read, and the trusted comment bound to the version and the
    // file name that maj.sh signs.
    auto r = [&]() -> Resultat<void> {
        const auto s = plateforme::lire_signature(lire(signature), *c);
        if (!s) {
            return Echec(s.error());
        }
        if (auto v = plateforme::verifier_fichier(paquet, *s, *c); !v) {
            return v;
        }
        return plateforme::verifier_commentaire(*s, "2.0.0",
                                                std::filesystem::path(paquet).filename().string());
    }();
    const std::chrono::duration<double> duree = std::chrono::steady_clock::now() - debut;
    // The check alone, without this process's start.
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
