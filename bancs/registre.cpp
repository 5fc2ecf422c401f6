// The registry's file: strict reading and full writing of a dossier.json of 100,000 files in
// 2,000 projects.
//
//   banc_registre generer FICHIER      writes that registry to FICHIER
//   banc_registre lire FICHIER N       best of N strict reads, in milliseconds
//   banc_registre ecrire FICHIER N     best of N writes (serialise and write the file), in ms
//   banc_registre [options of Google Benchmark]   the same in memory
//
// bancs/registre.sh compares the two timed modes with Python's json module on the same file.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <random>
#include <string>
#include <string_view>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include "etat/disque.hpp"
#include "etat/registre.hpp"

namespace {

using velk::registre::Fiche;
using velk::registre::Registre;

constexpr int PROJETS = 2'000;
constexpr int FICHIERS_PAR_PROJET = 50;

std::string hex(std::mt19937_64& alea, std::size_t n) {
    static constexpr char CHIFFRES[] = "0123456789abcdef";
    std::string s(n, '0');
    for (auto& c : s) {
        c = CHIFFRES[alea() & 0xFU];
    }
    return s;
}

std::string identifiant(std::mt19937_64& alea) {
    return hex(alea, 8) + "-" + hex(alea, 4) + "-4" + hex(alea, 3) + "-a" + hex(alea, 3) + "-" +
           hex(alea, 12);
}

Registre fabriquer() {
    std::mt19937_64 alea(20'260'101);
    Registre r;
    r.projets.reserve(PROJETS);
    r.fichiers.reserve(static_cast<std::size_t>(PROJETS) * FICHIERS_PAR_PROJET);
    for (int p = 0; p < PROJETS; ++p) {
        const std::string dossier =
            fmt::format("/home/utilisatrice/VELK/{} {:04}", p % 3 == 0 ? "Démo" : "Projet", p);
        const std::string projet = identifiant(alea);
        r.projets.emplace(dossier, projet);
        for (int f = 0; f < FICHIERS_PAR_PROJET; ++f) {
            const std::string chemin =
                f % 5 == 0 ? fmt::format("{}/Set {}.als", dossier, f)
                           : fmt::format("{}/Samples/Processed/Freeze/Piste {:03} « prise ».wav",
                                         dossier, f);
            r.fichiers.emplace(chemin, Fiche{identifiant(alea), projet,
                                             static_cast<std::uint32_t>(alea() % 40), hex(alea, 64),
                                             alea() % 2'000'000'000ULL,
                                             1'700'000'000ULL + alea() % 100'000'000ULL,
                                             f % 2 == 0 ? "poste" : "site"});
        }
    }
    return r;
}

std::string lire_tout(const char* chemin) {
    std::string contenu;
    const int fd = ::open(chemin, O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        return contenu;
    }
    struct stat etat {};
    if (::fstat(fd, &etat) == 0) {
        contenu.reserve(static_cast<std::size_t>(etat.st_size));
    }
    // Straight into the text, as the program reads the registry.
    contenu.resize(contenu.capacity());
    std::size_t lu = 0;
    for (ssize_t n;
         lu < contenu.size() && (n = ::read(fd, contenu.data() + lu, contenu.size() - lu)) > 0;) {
        lu += static_cast<std::size_t>(n);
    }
    contenu.resize(lu);
    ::close(fd);
    return contenu;
}

bool ecrire_simple(const std::string& chemin, std::string_view octets) {
    const int fd = ::open(chemin.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) {
        return false;
    }
    while (!octets.empty()) {
        const ssize_t n = ::write(fd, octets.data(), octets.size());
        if (n <= 0) {
            ::close(fd);
            return false;
        }
        octets.remove_prefix(static_cast<std::size_t>(n));
    }
    return ::close(fd) == 0;
}

template <class F> double meilleur_ms(int n, F&& f) {
    double meilleur = 1e300;
    for (int i = 0; i < n; ++i) {
        const auto debut = std::chrono::steady_clock::now();
        f();
        const std::chrono::duration<double, std::milli> duree =
            std::chrono::steady_clock::now() - debut;
        meilleur = std::min(meilleur, duree.count());
    }
    return meilleur;
}

int principal(int argc, char** argv) {
    const std::string_view mode = argv[1];
    if (mode == "generer" && argc == 3) {
        const auto octets = velk::registre::encoder(fabriquer());
        return ecrire_simple(argv[2], octets) ? 0 : 1;
    }
    if ((mode == "lire" || mode == "ecrire") && argc == 4) {
        const int n = std::max(1, std::atoi(argv[3]));
        const std::string contenu = lire_tout(argv[2]);
        if (mode == "lire") {
            bool bon = true;
            double ms = 1e300;
            for (int i = 0; i < n; ++i) {
                // Reading the bytes is part of a read, as it is for the peer; freeing the result
                // is not (the peer's one read frees nothing either).
                const auto debut = std::chrono::steady_clock::now();
                const std::string octets = lire_tout(argv[2]);
                auto r = velk::registre::decoder(octets);
                const std::chrono::duration<double, std::milli> duree =
                    std::chrono::steady_clock::now() - debut;
                ms = std::min(ms, duree.count());
                bon = bon && r && r->fichiers.size() == 100'000U;
                benchmark::DoNotOptimize(r);
            }
            if (!bon) {
                std::fputs("lecture refusée\n", stderr);
                return 1;
            }
            std::printf("%.1f\n", ms);
            return 0;
        }
        const auto registre = velk::registre::decoder(contenu);
        if (!registre) {
            std::fputs("lecture refusée\n", stderr);
            return 1;
        }
        const std::string sortie = std::string(argv[2]) + ".sortie";
        bool bon = true;
        // As the writer thread does, the buffer of one write serves the next.
        std::string tampon;
        const double ms = meilleur_ms(n, [&] {
            velk::registre::encoder(*registre, tampon);
            bon = bon && ecrire_simple(sortie, tampon);
        });
        // The program's own write also flushes to the disk and renames; shown for reference.
        const double atomique = meilleur_ms(n, [&] {
            velk::registre::encoder(*registre, tampon);
            bon = bon && velk::disque::ecrire_atomique(sortie, tampon);
        });
        std::remove(sortie.c_str());
        if (!bon) {
            std::fputs("écriture impossible\n", stderr);
            return 1;
        }
        std::printf("%.1f %.1f\n", ms, atomique);
        return 0;
    }
    std::fputs("usage : banc_registre generer|lire|ecrire FICHIER [N]\n", stderr);
    return 2;
}

const Registre& registre_commun() {
    static const Registre r = fabriquer();
    return r;
}

void BM_encoder(benchmark::State& etat) {
    const auto& r = registre_commun();
    // Reused across runs, as the writer thread reuses its own.
    static std::string tampon;
    for (auto _ : etat) {
        velk::registre::encoder(r, tampon);
        benchmark::DoNotOptimize(tampon.data());
    }
    etat.SetBytesProcessed(static_cast<std::int64_t>(etat.iterations() * tampon.size()));
}
BENCHMARK(BM_encoder)->Unit(benchmark::kMillisecond);

void BM_decoder(benchmark::State& etat) {
    const std::string octets = velk::registre::encoder(registre_commun());
    for (auto _ : etat) {
        benchmark::DoNotOptimize(velk::registre::decoder(octets));
    }
    etat.SetBytesProcessed(static_cast<std::int64_t>(etat.iterations() * octets.size()));
}
BENCHMARK(BM_decoder)->Unit(benchmark::kMillisecond);

} // namespace

int main(int argc, char** argv) {
    if (argc >= 2 && argv[1][0] != '-') {
        return principal(argc, argv);
    }
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
