// The storage saver's state over a large library.
//   banc_stockage --generer DIR  makes DIR/maison/VELK with 1,000 linked projects of 100 files
//                                each (100,000 files in 6,000 folders) and their links in
//                                DIR/donnees
//   banc_stockage --etat DIR     builds the panel's state with HOME at DIR/maison; prints the
//                                number of projects and their bytes
//   banc_stockage [benchmark flags] in-process figures
#include "bibliotheque/stockage.hpp"

#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>

#include "bibliotheque/racine.hpp"
#include "noyau/appli.hpp"

namespace {

using namespace velk;
namespace fs = std::filesystem;

// Each project gets 20 files in its own folder and 20 in each of four "Samples" folders. Existing
// files are truncated, so a second run over DIR gives the same contents.
void generer(const fs::path& racine) {
    const fs::path velk = racine / "maison/VELK";
    nlohmann::json liens = nlohmann::json::object();
    for (int p = 0; p < 1'000; ++p) {
        char nom[32];
        std::snprintf(nom, sizeof nom, "Projet %04d", p);
        // Project 37 lands in "Activité 7/en cours/Projet 0037": the last digit picks one of ten
        // activities.
        const fs::path projet = velk / ("Activité " + std::to_string(p % 10)) / "en cours" / nom;
        for (int s = 0; s < 5; ++s) {
            const fs::path sous = s == 0 ? projet : projet / ("Samples " + std::to_string(s));
            fs::create_directories(sous);
            for (int f = 0; f < 20; ++f) {
                const auto fichier = sous / fmt::format("prise {}.wav", f);
                const int fd = ::open(fichier.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
                // Lengths run from 4 to 12 bytes, never past the 12-character literal. Twenty
                // files add up to 153 bytes, so a fully written project holds 765.
                if (fd >= 0) {
                    (void)!::write(fd, "RIFF----WAVE", 4 + (f % 9));
                    ::close(fd);
                }
            }
        }
        // Keys run from p0 to p999, without the folder name's zero padding. A relative DIR stays
        // relative in the links, so --etat must then start from the same working folder.
        liens[fmt::format("p{}", p)] = projet.string();
    }
    fs::create_directories(racine / "donnees");
    std::ofstream(racine / "donnees" / bibliotheque::FICHIER_LIENS) << liens.dump(2);
}

int etat(const fs::path& racine) {
    ::setenv("HOME", (racine / "maison").c_str(), 1);
    // Built only once HOME points into DIR, so code that looks HOME up from here on finds the
    // generated tree and not the user's folder.
    app::Appli appli(racine / "donnees");
    const auto e = stockage::etat(appli);
    // The casts match %llu whichever integer type std::uint64_t is on the platform.
    std::printf("%llu %llu\n", static_cast<unsigned long long>(e["projets"].get<std::uint64_t>()),
                static_cast<unsigned long long>(e["octets"].get<std::uint64_t>()));
    return 0;
}

void Choisir(benchmark::State& etat) {
    std::vector<stockage::ProjetLocal> projets;
    for (std::uint64_t i = 0; i < 1'000; ++i) {
        // The fourth value climbs in steps of 7,919 to 7,911,081, below the modulus, so all are
        // distinct. The flag is true for 77 projects: 0, 13, and so on up to 988.
        projets.push_back(
            {fmt::format("p{}", i), "/x", 1'000'000 + i, (i * 7'919) % 100'000'000, i % 13 == 0});
    }
    const stockage::Reglages reglages{true, 30, 1, 5};
    for (auto _ : etat) {
        // The list and settings are built outside the loop and the last argument is constant, so
        // every iteration times the same choice.
        benchmark::DoNotOptimize(stockage::choisir(projets, reglages, 100'000'000));
    }
}
BENCHMARK(Choisir);

void LireReglages(benchmark::State& etat) {
    const std::string texte =
        "{\n  \"actif\": true,\n  \"delai_jours\": 30,\n  \"limite_go\": 0,\n  \"derniers\": 5\n}";
    for (auto _ : etat) {
        // The text is built once and passed as a view, so the call itself copies no string.
        benchmark::DoNotOptimize(stockage::lire_reglages(std::string_view(texte)));
    }
}
BENCHMARK(LireReglages);

} // namespace

int main(int argc, char** argv) {
    if (argc == 3 && std::strcmp(argv[1], "--generer") == 0) {
        generer(argv[2]);
        return 0;
    }
    if (argc == 3 && std::strcmp(argv[1], "--etat") == 0) {
        return etat(argv[2]);
    }
    // Reached by any other command line, including --etat without a folder. Initialize must come
    // first, as it takes the benchmark flags from argv that the run obeys.
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
